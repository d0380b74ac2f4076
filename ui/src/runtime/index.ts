// The shared page runtime of both windows: command wrapper, event subscriptions, page store,
// platform name, notice texts, dictionaries and the level meter.
import "./pages.css";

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
export {
  dictionaryFor,
  loadDictionary,
  uiLanguages,
  uiLanguageNames,
  isUiLanguage,
  chooseUiLanguage,
  localeTag,
  displayLocale,
  dateFormat,
  numberFormat,
  plural,
  formatOneDecimal,
  currentUiLanguage,
  useUiLanguage,
} from "./i18n";
export type { Dictionary, UiLanguage } from "./i18n";
export { sendTelemetry, setTelemetryIdentity, installPageErrorReporters } from "./telemetry";
export {
  checkForUpdate,
  startUpdateSchedule,
  updaterFailureCount,
  recordUpdaterResult,
  updaterFallbackDue,
  classifyUpdaterFailure,
  installDecision,
  selfRestartDecision,
  showAfterSelfRestart,
  startSelfRestartSchedule,
  manifestProbe,
} from "./updater";
export type { CheckResult } from "./updater";
export { fnv1a, generatedName, displayName, avatarFor } from "./appearance";
export type { Avatar } from "./appearance";
export { authClient, currentAuthUser, knownAuthUser } from "./authClient";
export { readKey, writeKey, removeKey, probeKey } from "./storage";
export * as config from "./config";
export { LevelMeter } from "./LevelMeter";
export { barScale, barColour } from "./levelMath";
export { invoke, listen, isInShell, currentWindow, createChannel, windowLabel } from "../shell";
export type * from "./types";

import { pageStore as store } from "./store";
import { updaterFallbackDue as fallbackDue } from "./updater";
// The manual-download link shows from the first paint when the record already says so.
store.setUpdaterFallback(fallbackDue());
