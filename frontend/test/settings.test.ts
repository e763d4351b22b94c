// The settings pane sends only what the user changed: a value that came from
// the environment or a default and was left alone must not reach the file.
import { test } from "node:test";
import assert from "node:assert/strict";
import { changedConfig, sourceText } from "../src/state/settings";

const inForce = {
  inference_base_url: "http://env.example/v1",
  api_base_url: "https://api.example",
  sources: { inference_base_url: "environment", api_base_url: "default" },
};

test("a save carries only the fields whose typed value differs from the one in force", () => {
  const cases: [string, Record<string, string>, Record<string, string>][] = [
    ["nothing touched", { inference_base_url: "http://env.example/v1", api_base_url: "https://api.example" }, {}],
    ["surrounding blanks are not a change", { inference_base_url: "  http://env.example/v1 ", api_base_url: "https://api.example" }, {}],
    ["one field changed", { inference_base_url: "http://env.example/v1", api_base_url: " https://other.example " }, { api_base_url: "https://other.example" }],
    ["a field cleared", { inference_base_url: "", api_base_url: "https://api.example" }, { inference_base_url: "" }],
  ];
  for (const [name, typed, want] of cases) assert.deepEqual(changedConfig(inForce, typed), want, name);
  assert.deepEqual(changedConfig(null, { api_base_url: "x" }), { api_base_url: "x" }, "before the configuration loaded");
});

test("each field names where its value comes from, and nothing for a source it does not know", () => {
  assert.equal(sourceText(inForce, "inference_base_url"), "from the environment");
  assert.equal(sourceText(inForce, "api_base_url"), "default");
  assert.equal(sourceText({ sources: { api_base_url: "file" } }, "api_base_url"), "from config.toml");
  assert.equal(sourceText({ sources: { api_base_url: "<b>x</b>" } }, "api_base_url"), "");
  assert.equal(sourceText(null, "api_base_url"), "");
});
