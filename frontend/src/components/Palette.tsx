// The command palette (Ctrl+K, Ctrl+Shift+P): a search box over the
// application's commands, grouped under their headings until something is
// typed, then the best matches first. Up and Down choose, Enter runs,
// Escape closes; the focus stays in the box.
import type { JSX } from "preact";
import { useEffect, useRef } from "preact/hooks";
import type { DesktopCommandSpec } from "../api/records";
import { closePalette, moveSelection, palette, runCommand, runSelected, selectAt, setQuery, visibleCommands } from "../state/palette";

// The marker's colour only when it is a plain hex colour.
const hexColour = /^#[0-9a-fA-F]{3,8}$/;

function optionID(c: DesktopCommandSpec): string {
  return "cmd-" + c.id.replace(/[^A-Za-z0-9_-]/g, "_");
}

function Option({ c, selected, index, showGroup }: { c: DesktopCommandSpec; selected: boolean; index: number; showGroup: boolean }) {
  const dot = c.dot_color && hexColour.test(c.dot_color) ? c.dot_color : "";
  return (
    <li
      id={optionID(c)}
      role="option"
      data-command={c.id}
      aria-selected={selected ? "true" : "false"}
      aria-disabled={c.disabled ? "true" : undefined}
      class={"command" + (selected ? " selected" : "") + (c.disabled ? " disabled" : "")}
      onMouseMove={() => !selected && selectAt(index)}
      onMouseDown={(e) => e.preventDefault()}
      onClick={() => void runCommand(c)}
    >
      {dot ? <span class="dot" style={{ background: dot }} aria-hidden="true" /> : <span class="dot none" aria-hidden="true" />}
      <span class="command-label">{c.label}</span>
      {c.active && <span class="command-active">current</span>}
      {(c.slash_aliases ?? []).length > 0 && <span class="command-alias">{(c.slash_aliases ?? []).join(" ")}</span>}
      {showGroup && <span class="command-group">{c.group}</span>}
      {(c.description || (c.disabled && c.disabled_reason)) && (
        <span class="command-description">{c.disabled && c.disabled_reason ? c.disabled_reason : c.description}</span>
      )}
    </li>
  );
}

export function Palette() {
  const p = palette.value;
  const input = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (p.open) input.current?.focus();
  }, [p.open]);
  useEffect(() => {
    document.querySelector("#palette-list .selected")?.scrollIntoView({ block: "nearest" });
  }, [p.selected, p.query]);
  if (!p.open) return null;
  const list = visibleCommands(p);
  const selected = list[p.selected];
  const filtering = p.query.trim() !== "";
  // Headings before each new group while the application's order stands.
  const rows: JSX.Element[] = [];
  list.forEach((c, i) => {
    if (!filtering && (i === 0 || list[i - 1]!.group !== c.group)) {
      rows.push(
        <li key={"g:" + c.group + i} class="command-heading" role="presentation">
          {c.group}
        </li>,
      );
    }
    rows.push(<Option key={c.id} c={c} index={i} selected={i === p.selected} showGroup={filtering} />);
  });
  return (
    <div id="palette-backdrop" onMouseDown={() => closePalette()}>
      <div id="palette" role="dialog" aria-modal="true" aria-label="Command palette" onMouseDown={(e) => e.stopPropagation()}>
        <input
          ref={input}
          id="palette-input"
          type="text"
          role="combobox"
          aria-expanded="true"
          aria-controls="palette-list"
          aria-autocomplete="list"
          aria-activedescendant={selected ? optionID(selected) : undefined}
          aria-describedby="palette-error"
          placeholder="Type a command, a thread or a model…"
          autocomplete="off"
          spellcheck={false}
          value={p.query}
          onInput={(e) => setQuery(e.currentTarget.value)}
          onKeyDown={(e) => {
            if (e.key === "ArrowDown" || e.key === "ArrowUp") {
              e.preventDefault();
              moveSelection(e.key === "ArrowDown" ? 1 : -1);
            } else if (e.key === "Enter") {
              e.preventDefault();
              void runSelected();
            } else if (e.key === "Escape") {
              e.preventDefault();
              e.stopPropagation();
              closePalette();
            } else if (e.key === "Tab") {
              e.preventDefault();
            }
          }}
        />
        <p id="palette-error" class="error" role="alert">
          {p.error}
        </p>
        {p.loading && <p class="muted">Loading commands…</p>}
        {!p.loading && list.length === 0 && !p.error && (
          <p id="palette-empty" class="muted">
            No command matches “{p.query.trim()}”.
          </p>
        )}
        <ul id="palette-list" role="listbox" aria-label="Commands">
          {rows}
        </ul>
      </div>
    </div>
  );
}
