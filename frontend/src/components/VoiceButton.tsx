// The prompt box's microphone button.
export function VoiceButton() {
  return null;
}
