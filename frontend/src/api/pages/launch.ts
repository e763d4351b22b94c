// The launch part of the window: its records ("wire: Name" marks a type
// checked against the application's field list), its routes, its bound
// operations and its window events. The launch options themselves
// (GetLaunchOptions, DesktopLaunchOptions) and the launch configuration
// are the window's shared records.

export interface LaunchRoutes {}

export interface LaunchBoundOperations {
  // A branch name for the task text: the model's, or one made from the
  // text when no model answers; "" for a blank text.
  GenerateBranchNameSuggestion: { args: [folder: string, prompt: string]; reply: string };
}

export interface LaunchEvents {}
