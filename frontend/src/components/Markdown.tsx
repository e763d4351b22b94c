// Assistant text as sanitised Markdown. The text is cut into blocks; each
// block renders once and is kept (memo) while the text grows, so a streaming
// message re-renders only its last block, and only the text from the last
// block's start is cut again. Every block resolves its links against the
// reference definitions of the whole message, so the blocks read as the
// whole text rendered once.
import { memo } from "preact/compat";
import { useRef } from "preact/hooks";
import { referencesOf, renderMarkdown, splitBlocksAfter, type BlockReferences, type Blocks, type References } from "../markdown/markdown";
import { sanitize } from "../markdown/sanitize";

// refs is the message's one record of its reference definitions: the same
// object while they stay the same, so the blocks before the growing one are
// not drawn again.
const Block = memo(function Block({ src, refs }: { src: string; refs: References }) {
  return <div class="md-block" dangerouslySetInnerHTML={{ __html: sanitize(renderMarkdown(src, refs)).trimEnd() }} />;
});

export function Markdown({ text }: { text: string }) {
  const last = useRef<Blocks | null>(null);
  const refs = useRef<BlockReferences | null>(null);
  const blocks = splitBlocksAfter(last.current, text);
  last.current = blocks;
  refs.current = referencesOf(blocks.blocks, refs.current);
  return (
    <>
      {blocks.blocks.map((b, i) => (
        <Block key={i} src={b} refs={refs.current!.all} />
      ))}
    </>
  );
}
