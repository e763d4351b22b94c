// The saved agents as choices of the model picker: "orch:<id>" starts the
// thread with that agent's model, prompt, limits and tool policy.
import { useEffect } from "preact/hooks";
import { agents, loadAgents } from "../../../state/orch";

export function AgentOptions() {
  useEffect(() => {
    if (!agents.value.loaded) void loadAgents();
  }, []);
  const list = agents.value.list;
  if (list.length === 0) return null;
  return (
    <optgroup label="Agents">
      {list.map((a) => (
        <option key={a.id} value={"orch:" + a.id}>
          {"Agent: " + a.name}
        </option>
      ))}
    </optgroup>
  );
}
