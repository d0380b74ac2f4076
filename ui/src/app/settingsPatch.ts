// The settings patch of the shell and its views: sent to the core, whose answer the store shows.
import { api, pageStore, type Settings, type SettingsPatch } from "../runtime";

// Answers can arrive out of order (the core answers each call on its own); an answer older than
// one already shown would bring back settings that are no longer true.
let patchesSent = 0;
let patchShown = 0;

/** Applies a settings patch: the core's answer replaces the store's copy; failures reach the caller. */
export async function applySettingsPatch(patch: SettingsPatch): Promise<Settings> {
  const mine = ++patchesSent;
  const next = await api.updateSettings<Settings>(patch);
  if (mine > patchShown) {
    patchShown = mine;
    pageStore.setSettings(next);
  }
  return next;
}
