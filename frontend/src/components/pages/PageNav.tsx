// The sidebar's list of management pages.
import { openPage, page, pageTitles, type PageName } from "../../state/pages";

const order: Exclude<PageName, "thread">[] = ["settings", "mcp", "skills", "lsp", "orchestration", "environments"];

export function PageNav() {
  const current = page.value;
  return (
    <section class="pane" id="page-nav" aria-labelledby="page-nav-title">
      <h2 id="page-nav-title">Manage</h2>
      <ul class="list">
        {order.map((p) => (
          <li key={p}>
            <button type="button" data-page={p} aria-current={current === p} onClick={() => openPage(p)}>
              {pageTitles[p]}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
