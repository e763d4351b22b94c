// The updates part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events.

export interface UpdatesRoutes {}

export interface UpdatesBoundOperations {}

export interface UpdatesEvents {}
