// The phonelink part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events.

/** wire: OnTheGoStatus */
export interface OnTheGoStatus {
  enabled: boolean;
  connected: boolean;
  last_error?: string;
  last_event?: string;
  logs?: string[] | null;
  connected_at?: string;
  updated_at?: string;
}

export interface PhoneLinkRoutes {}

export interface PhoneLinkBoundOperations {
  GetOnTheGoStatus: { args: []; reply: OnTheGoStatus };
}

export interface PhoneLinkEvents {
  "on-the-go:status": OnTheGoStatus;
}
