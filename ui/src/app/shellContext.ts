// What the shell offers the views it hosts (settings, keys and home), as a context the views read.
import { createContext } from "preact";
import type { Settings } from "../runtime";
import type { TabId } from "./Sidebar";

export type Mic = { id: string; name: string; is_default: boolean };
export type Provider = "groq" | "openai" | "anthropic";

export interface ShellInfo {
  settings: Settings;
  applyPatch: (patch: Record<string, unknown>) => Promise<Settings>;
  keyFlags: Record<Provider, boolean>;
  setKeyFlag: (provider: Provider, has: boolean) => void;
  mics: Mic[];
  hotkeyError: string | null;
  setHotkeyError: (text: string | null) => void;
  tapLatch: boolean;
  canDictate: boolean;
  selectTab: (tab: TabId) => void;
}
export const ShellContext = createContext<ShellInfo | null>(null);
