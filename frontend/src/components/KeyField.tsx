// The inference key's field: masked, never filled from the application (a
// key in force is only said to be there), emptied once saved.
import type { Ref } from "preact";

export function KeyField({ id, keySet, inputRef, form }: { id: string; keySet: boolean; inputRef: Ref<HTMLInputElement>; form?: string }) {
  return (
    <label>
      Inference key{" "}
      <input
        id={id}
        form={form}
        type="password"
        autocomplete="off"
        spellcheck={false}
        ref={inputRef}
        placeholder={keySet ? "Hidden; type to replace it" : "No key yet"}
      />{" "}
      <small id={id + "-source"} class="source">
        {keySet ? "set" : "not set"}
      </small>
    </label>
  );
}
