// An error in plain words, with the application's own text one click away.
export function ErrorText({ text, detail }: { text: string; detail: string }) {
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
