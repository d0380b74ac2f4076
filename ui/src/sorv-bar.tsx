// The bar window's entry: its root holds the level meter, fed by the take's events.
import { render } from "preact";
import { LevelMeter, onLevel, onState, pageStore } from "./globals";

void onState((s) => pageStore.setState(s));
void onLevel((l) => pageStore.setLevel(l));

function Bar() {
  return (
    <div class="flex h-full items-center justify-center">
      <LevelMeter class="h-6" />
    </div>
  );
}

render(<Bar />, document.getElementById("root")!);
