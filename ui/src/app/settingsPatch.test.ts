import { afterEach, describe, expect, test } from "vitest";
import { pageStore, type Settings } from "../runtime";
import { installScriptedShell } from "../runtime/testShell";
import { applySettingsPatch } from "./settingsPatch";

afterEach(() => {
  delete (globalThis as Record<string, unknown>).__sorvInvoke;
});

describe("applySettingsPatch", () => {
  test("an answer that arrives after a newer one does not bring back older settings", async () => {
    const shell = installScriptedShell();
    const answers: Array<(value: unknown) => void> = [];
    shell.on("update_settings", () => new Promise((resolve) => answers.push(resolve)));
    const first = applySettingsPatch({ ui_language: "auto" });
    const second = applySettingsPatch({ language: "es" });
    await new Promise((r) => setTimeout(r, 0));
    expect(answers).toHaveLength(2);
    answers[1]({ ui_language: "auto", language: "es" });
    await second;
    answers[0]({ ui_language: "auto", language: "auto" });
    expect(await first).toEqual({ ui_language: "auto", language: "auto" });
    expect(pageStore.get().settings).toEqual({ ui_language: "auto", language: "es" } as unknown as Settings);
  });

  test("answers in order are each shown", async () => {
    const shell = installScriptedShell();
    shell.on("update_settings", (args) => ({ theme: (args.patch as { theme: string }).theme }));
    await applySettingsPatch({ theme: "light" });
    expect(pageStore.get().settings).toEqual({ theme: "light" });
    await applySettingsPatch({ theme: "dark" });
    expect(pageStore.get().settings).toEqual({ theme: "dark" });
  });
});
