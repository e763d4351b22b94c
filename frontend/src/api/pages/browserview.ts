// The browserview part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events.
//
// The view itself is a native web view the application places in the
// window; the page gives it its size and drives it by these operations.

export interface BrowserViewRoutes {}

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
