// Assistant text as sanitised Markdown. The text is cut into blocks; each
// block renders once and is kept (memo) while the text grows, so a streaming
// message re-renders only its last block, and only the text from the last
// block's start is cut again.
import { memo } from "preact/compat";
import { useRef } from "preact/hooks";
import { renderMarkdown, splitBlocksAfter, type Blocks } from "../markdown/markdown";
import { sanitize } from "../markdown/sanitize";

const Block = memo(function Block({ src }: { src: string }) {
  return <div class="md-block" dangerouslySetInnerHTML={{ __html: sanitize(renderMarkdown(src)).trimEnd() }} />;
});

export function Markdown({ text }: { text: string }) {
  const last = useRef<Blocks | null>(null);
  const blocks = splitBlocksAfter(last.current, text);
  last.current = blocks;
  return (
    <>
      {blocks.blocks.map((b, i) => (
        <Block key={i} src={b} />
      ))}
    </>
  );
}
