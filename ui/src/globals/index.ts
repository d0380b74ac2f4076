// The shared page runtime of both windows: command wrapper, event subscriptions, page store,
// platform name, notice texts, dictionaries and the level meter.
import "./globals.css";

export { api } from "./api";
export * from "./events";
export { pageStore, createPageStore, usePageStore, watch } from "./store";
export type { PageState, PageStore, TakeState } from "./store";
export { platformName, mapPlatformName, permissionState } from "./platform";
export {
  micNoticeText,
  micNoticeOnBar,
  micNoticeInBanner,
  micNoticeIsWarning,
  blockedNoticeText,
} from "./notices";
export { dictionaryFor, uiLanguages } from "./i18n";
export { LevelMeter } from "./LevelMeter";
export { barScale, barColour } from "./levelMath";
export { invoke, listen, isInShell, currentWindow, createChannel, windowLabel } from "../shell";
export type * from "./types";
