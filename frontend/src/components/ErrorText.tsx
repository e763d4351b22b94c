import { withoutStack } from "../state/errorWords";

// An error in plain words, with the application's own text one click away.
export function ErrorText({ text, detail: given }: { text: string; detail: string }) {
  const detail = withoutStack(given);
  const more = detail !== "" && detail !== text;
  return (
    <div class="error-item">
      <div class="error" role="alert">
        {text}
      </div>
      {more && (
        <details class="error-detail">
          <summary>Details</summary>
          <pre>{detail}</pre>
        </details>
      )}
    </div>
  );
}
