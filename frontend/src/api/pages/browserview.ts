// The browserview part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events.
//
// The view itself is a native web view the application places in the
// window; the page gives it its size and drives it by these operations.

// What the application answers for the agent's browser: open or not, the
// automation target and the address shown.
export interface SafariStatus {
  open: boolean;
  targetId?: string;
  url?: string;
  [key: string]: unknown;
}

export interface BrowserViewRoutes {
  SafariGetStatus: { body: Record<string, never>; reply: SafariStatus };
  SafariOpen: { body: { url: string }; reply: Record<string, unknown> };
  SafariNavigate: { body: { url: string }; reply: Record<string, unknown> };
  SafariReload: { body: Record<string, never>; reply: Record<string, unknown> };
  SafariGoBack: { body: Record<string, never>; reply: Record<string, unknown> };
  SafariGetURL: { body: Record<string, never>; reply: { url: string } };
  SafariClose: { body: Record<string, never>; reply: { ok: true } };
}

export interface BrowserViewBoundOperations {
  InitBrowserView: { args: [x: number, y: number, width: number, height: number, url: string]; reply: null };
  SetBrowserViewBounds: { args: [x: number, y: number, width: number, height: number]; reply: null };
  SetBrowserViewURL: { args: [url: string]; reply: null };
  BrowserViewGoBack: { args: []; reply: null };
  GetBrowserViewURL: { args: []; reply: string };
  DestroyBrowserView: { args: []; reply: null };
  TakeBrowserViewSnapshot: { args: []; reply: string };
}

export interface BrowserViewEvents {}
