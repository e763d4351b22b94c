// Assistant text as sanitised Markdown. The text is cut into blocks; each
// block renders once and is kept (memo) while the text grows, so a streaming
// message re-renders only its last block.
import { memo } from "preact/compat";
import { renderMarkdown, splitBlocks } from "../markdown/markdown";
import { sanitize } from "../markdown/sanitize";

const Block = memo(function Block({ src }: { src: string }) {
  return <div class="md-block" dangerouslySetInnerHTML={{ __html: sanitize(renderMarkdown(src)).trimEnd() }} />;
});

export function Markdown({ text }: { text: string }) {
  const blocks = splitBlocks(text);
  return (
    <>
      {blocks.map((b, i) => (
        <Block key={i} src={b} />
      ))}
    </>
  );
}
