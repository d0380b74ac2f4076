// The capability set: which features the pages may use, from the pages' copy of the feature
// matrix and the core's `platform_caps` answer.
import { useEffect, useState } from "preact/hooks";
import lanes from "../../lanes.json";
import { invoke, isInShell } from "../shell";

export type Caps = { lane: string; os: string } & Record<string, boolean | string>;

const features = lanes.features as Record<string, Record<string, unknown>>;

export function capsForLane(lane: string, os: string): Caps {
  const caps: Caps = { lane, os };
  for (const [name, cells] of Object.entries(features)) caps[name] = cells[lane] === true;
  return caps;
}

/** Before the core answers: the Windows direct lane on the Windows platform, else "other". */
export function firstCaps(platform: string): Caps {
  return platform === "windows-x86_64" ? capsForLane("windows-direct", "windows") : capsForLane("other", "");
}

let current: Caps = firstCaps("unknown");
const listeners = new Set<(c: Caps) => void>();

export function caps(): Caps {
  return current;
}

/** Asks the core once; an answer with a lane replaces the set (its fields laid over the lane's row). */
export async function loadCaps(platform: string): Promise<void> {
  current = firstCaps(platform);
  if (!isInShell()) return;
  try {
    const answer = (await invoke<Record<string, unknown>>("platform_caps")) ?? {};
    if (typeof answer.lane !== "string") return;
    current = { ...capsForLane(answer.lane, typeof answer.os === "string" ? answer.os : ""), ...(answer as Caps) };
    for (const l of [...listeners]) l(current);
  } catch {
    /* the first set stays */
  }
}

export function useCaps(): Caps {
  const [value, setValue] = useState(current);
  useEffect(() => {
    setValue(current);
    listeners.add(setValue);
    return () => void listeners.delete(setValue);
  }, []);
  return value;
}
