// The main window's entry: the views mount into #root as they are built.
import { render } from "preact";
import { onLevel, onState, pageStore } from "./globals";
import "./main.css";

void onState((s) => pageStore.setState(s));
void onLevel((l) => pageStore.setLevel(l));

function App() {
  return <div id="app" class="h-full font-sans" />;
}

render(<App />, document.getElementById("root")!);
