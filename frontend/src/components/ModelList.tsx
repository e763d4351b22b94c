// The prompt box's pickers (the model, the reasoning effort): a button
// naming the choice, and its list,
// which opens on the side of the button with more room (upward under the
// prompt box) and scrolls within the window. A model the team does not
// allow stays listed with the reason and cannot be chosen. Keys: Enter,
// Space or the arrows open it; the arrows, Home and End move; Enter or
// Space chooses; Escape closes it and gives the focus back to the button.
import { useEffect, useRef, useState } from "preact/hooks";

export interface ListChoice {
  value: string;
  label: string;
  disabled?: boolean;
  reason?: string;
  group?: string; // a heading the choice stands under
}

// Where the list opens: on the side of the button with more room, as tall
// as that room allows (never less than a few rows).
export function listPlace(button: { top: number; bottom: number }, windowHeight: number): { up: boolean; maxHeight: number } {
  const margin = 8;
  const above = button.top - margin;
  const below = windowHeight - button.bottom - margin;
  const up = above >= below;
  return { up, maxHeight: Math.max(96, Math.min(420, Math.floor(up ? above : below))) };
}

// The next choice that can be taken from `from` in direction `step`, or
// `from` when there is none.
export function nextChoice(choices: readonly ListChoice[], from: number, step: number): number {
  for (let i = from + step; i >= 0 && i < choices.length; i += step) {
    if (!choices[i]!.disabled) return i;
  }
  return from;
}

export function ModelList({ id, label, value, choices, onChoose }: { id: string; label: string; value: string; choices: readonly ListChoice[]; onChoose: (value: string) => void }) {
  const [open, setOpen] = useState(false);
  // The active choice, also as a ref: keys can come faster than the page
  // draws, and each must move on from where the last one left it.
  const [active, setActiveState] = useState(-1);
  const activeRef = useRef(-1);
  const setActive = (i: number) => {
    activeRef.current = i;
    setActiveState(i);
  };
  const [place, setPlace] = useState({ up: true, maxHeight: 300 });
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLUListElement>(null);
  const chosen = choices.findIndex((c) => c.value === value);
  const shown = chosen >= 0 ? choices[chosen]!.label : value || "default model";

  const openList = () => {
    const r = button.current?.getBoundingClientRect();
    if (r) setPlace(listPlace(r, window.innerHeight));
    setActive(chosen >= 0 ? chosen : nextChoice(choices, -1, 1));
    setOpen(true);
  };
  const close = (focusButton: boolean) => {
    setOpen(false);
    if (focusButton) button.current?.focus();
  };
  const choose = (i: number) => {
    const c = choices[i];
    if (!c || c.disabled) return;
    close(true);
    if (c.value !== value) onChoose(c.value);
  };

  useEffect(() => {
    if (!open) return;
    list.current?.focus();
    // A press anywhere else closes the list.
    const away = (e: MouseEvent) => {
      const t = e.target as Node;
      if (!list.current?.contains(t) && !button.current?.contains(t)) setOpen(false);
    };
    document.addEventListener("mousedown", away);
    return () => document.removeEventListener("mousedown", away);
  }, [open]);
  useEffect(() => {
    if (open && active >= 0) document.getElementById(`${id}-option-${active}`)?.scrollIntoView({ block: "nearest" });
  }, [open, active]);

  const onListKey = (e: KeyboardEvent) => {
    const at = activeRef.current;
    const keys: Record<string, () => void> = {
      ArrowDown: () => setActive(nextChoice(choices, at, 1)),
      ArrowUp: () => setActive(nextChoice(choices, at, -1)),
      Home: () => setActive(nextChoice(choices, -1, 1)),
      End: () => setActive(nextChoice(choices, choices.length, -1)),
      Enter: () => choose(at),
      " ": () => choose(at),
      Escape: () => close(true),
    };
    if (e.key === "Tab") return close(false);
    const act = keys[e.key];
    if (!act) return;
    e.preventDefault();
    e.stopPropagation();
    act();
  };

  let group: string | undefined;
  return (
    <span class="model-list">
      <button
        type="button"
        id={id}
        ref={button}
        class="model-list-button"
        title={label}
        aria-label={`${label}: ${shown}`}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={`${id}-list`}
        data-value={value}
        onClick={() => (open ? close(false) : openList())}
        onKeyDown={(e) => {
          if (["ArrowDown", "ArrowUp", "Enter", " "].includes(e.key)) {
            e.preventDefault();
            openList();
          }
        }}
      >
        <span class="model-list-label">{shown}</span>
        <span class="model-list-caret" aria-hidden="true">
          ▾
        </span>
      </button>
      {open && (
        <ul
          id={`${id}-list`}
          ref={list}
          role="listbox"
          tabIndex={-1}
          aria-label={label}
          aria-activedescendant={active >= 0 ? `${id}-option-${active}` : undefined}
          class={"model-list-popup " + (place.up ? "up" : "down")}
          style={{ maxHeight: place.maxHeight + "px" }}
          onKeyDown={onListKey}
        >
          {choices.map((c, i) => {
            const heading = c.group !== group ? c.group : undefined;
            group = c.group;
            return [
              heading && (
                <li key={"g:" + heading} role="presentation" class="model-list-group">
                  {heading}
                </li>
              ),
              <li
                key={c.value}
                id={`${id}-option-${i}`}
                role="option"
                data-value={c.value}
                data-group={c.group ?? ""}
                aria-selected={c.value === value}
                aria-disabled={c.disabled ? true : undefined}
                class={(i === active ? "active" : "") + (c.disabled ? " disabled" : "")}
                title={c.reason || undefined}
                onMouseEnter={() => !c.disabled && setActive(i)}
                onClick={() => choose(i)}
              >
                <span class="choice-label">{c.label}</span>
                {c.disabled && c.reason && <span class="choice-reason">{c.reason}</span>}
              </li>,
            ];
          })}
        </ul>
      )}
    </span>
  );
}
