// The updates part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events. The check, the download and the
// "app:update-*" events are declared with the update-check window's.

export interface UpdatesRoutes {}

export interface UpdatesBoundOperations {
  RestartApp: { args: []; reply: null };
}

export interface UpdatesEvents {}
