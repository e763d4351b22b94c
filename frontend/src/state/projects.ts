// What the project list adds to the view's state: a project's menu and the
// question before a project is removed from the list. The list itself is the
// app model's (store.ts); this module owns only `projectsUI`.
import { signal } from "@preact/signals";
import { route } from "../api/client";
import { app, dispatch, focusWhenDrawn, patchApp } from "./store";
import { focusPrompt, loadThreads, loadWorkspaces } from "./actions";

export interface ProjectsUI {
  menu: string; // the project whose menu is open, or ""
  removing: string; // the project whose removal waits for the user's yes
  removeError: string;
}

export const projectsUI = signal<ProjectsUI>({ menu: "", removing: "", removeError: "" });

function patch(change: Partial<ProjectsUI>): void {
  projectsUI.value = { ...projectsUI.value, ...change };
}

function focusMenuButton(id: string): void {
  focusWhenDrawn(() => document.querySelector<HTMLElement>(`button.project-menu[data-menu-for="${CSS.escape(id)}"]`));
}

export function toggleProjectMenu(id: string): void {
  const open = projectsUI.value.menu !== id;
  patch({ menu: open ? id : "" });
  if (open) focusWhenDrawn(() => document.querySelector<HTMLElement>(`#project-menu-${CSS.escape(id)} [role=menuitem]`));
}

// Escape gives the focus back to the menu's button; Tab goes on from there.
export function closeProjectMenu(refocus = true): void {
  const id = projectsUI.value.menu;
  patch({ menu: "" });
  if (id && refocus) focusMenuButton(id);
}

// From the project's menu or the palette; the sidebar is shown so the
// question can be read.
export function askRemoveProject(id: string): void {
  if (!id) return patchApp({ status: "No project is open." });
  if (!app.value.sidebarOpen) patchApp({ sidebarOpen: true });
  patch({ menu: "", removing: id, removeError: "" });
}

export function cancelRemoveProject(): void {
  const id = projectsUI.value.removing;
  patch({ removing: "", removeError: "" });
  if (id) focusMenuButton(id);
}

// The application's refusal while a run goes on, in words that say what to do.
export function removeRefusal(message: string): string {
  if (message.includes("while agent is running")) return "A run is going in this project. Stop it, then remove the project.";
  return message;
}

// The application takes the project out of its list; its folder and its
// threads stay on disk. When it was the open project, the application makes
// the first remaining one active, and the view follows.
export async function removeProject(id: string): Promise<void> {
  const r = await route("RemoveWorkspace", { workspaceID: id });
  if (!r.ok) return patch({ removeError: removeRefusal(r.error.message) });
  const name = app.value.workspaces.find((w) => w.id === id)?.name || "The project";
  patch({ removing: "", removeError: "" });
  const { [id]: _gone, ...projectThreads } = app.value.projectThreads;
  patchApp({ projectThreads });
  await loadWorkspaces();
  if (app.value.activeWorkspace === id) {
    const s = await route("State");
    patchApp({ activeWorkspace: s.ok ? (s.value?.active_workspace_id ?? "") : "", activeThread: "", lastPrompt: "" });
    dispatch({ type: "reset" });
    await loadThreads();
  }
  patchApp({ status: name + " was removed from the list; its folder and threads stay on this computer." });
  focusPrompt();
}
