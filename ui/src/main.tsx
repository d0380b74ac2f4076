// The main window's entry: the page runtime's subscriptions, the error reporters, the capability
// set, then the shell renders into #root.
import { render } from "preact";
import { App } from "./app/App";
import { loadCaps } from "./app/caps";
import { currentUiLanguage, installPageErrorReporters, loadDictionary, onLevel, onState, pageStore, platformName } from "./runtime";
import "./main.css";

void onState((s) => pageStore.setState(s));
void onLevel((l) => pageStore.setLevel(l));
installPageErrorReporters();
void platformName().then(loadCaps);

// The first frame is in the web view's language: its dictionary, when not English, is fetched first.
void loadDictionary(currentUiLanguage())
  .catch(() => undefined)
  .then(() => render(<App />, document.getElementById("root")!));
