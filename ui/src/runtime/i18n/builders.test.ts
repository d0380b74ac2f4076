// Language choice and the builders' per-language helpers.
import { describe, expect, test, vi } from "vitest";
import { chooseUiLanguage, dateFormat, dictionaryFor, displayLocale, formatOneDecimal, loadDictionary, localeTag, numberFormat, plural, uiLanguages } from ".";

await Promise.all(uiLanguages.map(loadDictionary));

describe("chooseUiLanguage", () => {
  test.each([
    ["de", "en-GB", "fr-CA", "de"],
    [null, "en-GB", "fr-CA", "fr"],
    [null, "en-GB", "es-MX", "en"],
    [null, null, "pt-BR", "pt"],
    [null, null, "it-IT", "en"],
    [null, "ES_mx", "en-US", "es"],
    [null, "ja-JP", "de-DE", "ja"],
    ["xx", "pt_BR", null, "pt"],
    [null, "en", "ja", "ja"],
    [null, null, null, "en"],
    [undefined, "it-IT", "fr", "fr"],
  ])("settings %s, sign-up %s, web view %s → %s", (settings, signup, browser, want) => {
    expect(chooseUiLanguage(settings, signup, browser)).toBe(want);
  });
});

describe("durations", () => {
  const resend = (lang: string, s: number) => dictionaryFor(lang).auth.codeResendIn(s);
  const tooMany = (lang: string, s: number) => dictionaryFor(lang).auth.errCodeTooMany(s);
  test.each([
    ["en", 89.2, "Resend code in 90s"],
    ["en", 125, "Resend code in 3 min"],
    ["en", 0, "Resend code in 1s"],
    ["en", 5400, "Resend code in 2 h"],
    ["es", 30, "Reenviar código en 30 s"],
    ["de", 59.1, "Neuer Code in 60 s"],
    ["fr", 12, "Renvoyer le code dans 12\u00a0s"],
    ["pt", 300, "Reenviar código em 5 min"],
    ["ja", 45, "45秒後に再送信できます"],
    ["ja", 600, "10分後に再送信できます"],
  ])("%s resend in %s s", (lang, s, want) => {
    expect(resend(lang, s)).toBe(want);
  });

  test.each([
    ["en", 5400, "Too many tries. Wait 2 hours, then try again."],
    ["en", 1, "Too many tries. Wait 1 second, then try again."],
    ["en", 60, "Too many tries. Wait 60 seconds, then try again."],
    ["en", 100, "Too many tries. Wait 2 minutes, then try again."],
    ["es", 1, "Demasiados intentos. Espera 1 segundo y vuelve a intentarlo."],
    ["pt", 7200, "Tentativas demais. Espere 2 horas e tente de novo."],
    ["fr", 1, "Trop d'essais. Attendez 1 seconde, puis réessayez."],
    ["fr", 90, "Trop d'essais. Attendez 2 minutes, puis réessayez."],
    ["fr", 3600, "Trop d'essais. Attendez 60 minutes, puis réessayez."],
    ["de", 1, "Zu viele Versuche. Warte 1 Sekunde und versuch es dann erneut."],
    ["de", 9000, "Zu viele Versuche. Warte 3 Stunden und versuch es dann erneut."],
    ["ja", 7200, "試行回数が多すぎます。2時間待ってからもう一度お試しください。"],
  ])("%s too many, %s s", (lang, s, want) => {
    expect(tooMany(lang, s)).toBe(want);
  });
});

describe("plurals, roles, numbers and phrases", () => {
  test.each([
    ["fr", 0, "0 mot · fr"],
    ["fr", 1, "1 mot · fr"],
    ["fr", 2, "2 mots · fr"],
    ["en", 1, "1 word · fr"],
    ["en", 0, "0 words · fr"],
    ["de", 1, "1 Wort · fr"],
    ["de", 0, "0 Wörter · fr"],
    ["es", 1, "1 palabra · fr"],
    ["es", 1_000_000, "1000000 palabras · fr"],
    ["pt", 0, "0 palavras · fr"],
    ["pt", 1, "1 palavra · fr"],
    ["pt", 2, "2 palavras · fr"],
    ["ja", 3, "3 語 · fr"],
  ])("%s words badge with %s", (lang, n, want) => {
    expect(dictionaryFor(lang).history.wordsBadge(n, "fr")).toBe(want);
  });

  // The languages' rules differ: French takes the singular for 0 as well as 1 and has a third
  // category for millions, Japanese has no singular, the others the singular for 1 alone.
  test.each([
    ["en", [0, 1, 2, 21, 1_000_000], ["p", "s", "p", "p", "p"]],
    ["es", [0, 1, 2, 1_000_000], ["p", "s", "p", "p"]],
    ["de", [0, 1, 2, 101], ["p", "s", "p", "p"]],
    ["pt", [0, 1, 2, 1_000_000], ["p", "s", "p", "p"]],
    ["fr", [0, 1, 2, 1_000_000], ["s", "s", "p", "p"]],
    ["ja", [0, 1, 2], ["p", "p", "p"]],
  ])("%s plural choice over %j", (lang, counts, want) => {
    expect(counts.map((n) => plural(lang, n, "s", "p"))).toEqual(want);
  });

  test.each([
    ["fr", 0, "0 enregistrée"],
    ["fr", 1, "1 enregistrée"],
    ["fr", 2, "2 enregistrées"],
    ["fr", 1_000_000, "1000000 enregistrées"],
    ["en", 1, "1 saved"],
  ])("%s meetings saved count with %s", (lang, n, want) => {
    expect(dictionaryFor(lang).meetings.savedCount(n)).toBe(want);
  });

  test.each([
    ["en", "owner", "3 of 5 seats used · You are owner."],
    ["es", "admin", "3 de 5 lugares usados · Tu rol: admin."],
    ["fr", "owner", "3 places utilisées sur 5 · Vous êtes propriétaire."],
    ["de", "member", "3 von 5 Plätzen belegt · Du bist Mitglied."],
    ["pt", "admin", "3 de 5 vagas usadas · Você é administrador."],
    ["ja", "owner", "5 席中 3 席を使用中 · あなたはオーナーです。"],
    ["de", "guest", "3 von 5 Plätzen belegt · Du bist guest."],
  ])("%s seats line for %s", (lang, role, want) => {
    expect(dictionaryFor(lang).team.seatsUsed(3, 5, role)).toBe(want);
  });

  // Every count a view shows takes the form its language's plural rule gives the number.
  test.each([
    ["en", "team.seatsLeft", [1], "1 seat left"],
    ["en", "team.seatsLeft", [2], "2 seats left"],
    ["es", "team.seatsLeft", [1], "Queda 1 lugar"],
    ["es", "team.seatsLeft", [3], "Quedan 3 lugares"],
    ["fr", "team.seatsLeft", [1], "1 place restante"],
    ["de", "team.seatsLeft", [1], "1 Platz frei"],
    ["de", "team.seatsLeft", [0], "0 Plätze frei"],
    ["pt", "team.seatsLeft", [1], "1 vaga restante"],
    ["ja", "team.seatsLeft", [1], "残り 1 席"],
    ["en", "team.seatsUsed", [1, 1, "owner"], "1 of 1 seat used · You are owner."],
    ["es", "team.seatsUsed", [1, 1, "owner"], "1 de 1 lugar usado · Tu rol: owner."],
    ["fr", "team.seatsUsed", [1, 5, "owner"], "1 place utilisée sur 5 · Vous êtes propriétaire."],
    ["de", "team.seatsUsed", [1, 1, "owner"], "1 von 1 Platz belegt · Du bist Inhaber."],
    ["pt", "team.seatsUsed", [1, 1, "owner"], "1 de 1 vaga usada · Você é proprietário."],
    ["es", "meetings.savedCount", [1], "1 guardada"],
    ["es", "snippets.savedCount", [1], "1 guardado"],
    ["es", "dictionary.savedCount", [2], "2 guardados"],
    ["pt", "meetings.savedCount", [1], "1 salva"],
    ["pt", "dictionary.savedCount", [1], "1 salvo"],
    ["es", "home.shown", [1], "1 mostrado"],
    ["pt", "home.shown", [1], "1 exibido"],
    ["pt", "home.shown", [0], "0 exibidos"],
    ["es", "dictionary.packOn", [1], "1 activo"],
    ["pt", "dictionary.packsOnCount", [1], "1 ativo"],
    ["pt", "dictionary.packsOnCount", [2], "2 ativos"],
  ])("%s %s of %j", (lang, key, args, want) => {
    const builder = key.split(".").reduce<any>((node, k) => node[k], dictionaryFor(lang));
    expect(builder(...args)).toBe(want);
  });

  test.each([
    ["fr", "1.5", "1,5× plus rapide que la frappe."],
    ["de", "2.25", "2,25× schneller als Tippen."],
    ["en", "1.5", "1.5× faster than typing."],
    ["pt", "1.5", "1.5× mais rápido que digitar."],
  ])("%s pace ratio %s", (lang, ratio, want) => {
    expect(dictionaryFor(lang).home.paceFaster(ratio)).toBe(want);
  });

  test.each([
    ["fr", 1234, "2.5", "1\u202f234 mots en 2,5\u00a0s. Faites pareil dans n'importe quelle app."],
    ["de", 1234, "2.5", "1.234 Wörter in 2,5 s. Jetzt dasselbe in jeder App."],
    ["en", 1234, "2.5", "1234 words in 2.5 s. Now do the same in any app."],
  ])("%s guide stats use the locale for numbers", (lang, words, secs, want) => {
    expect(dictionaryFor(lang).home.guideDoneStats(words, secs)).toBe(want);
  });

  test.each([
    ["o microfone", "Nenhum som chega ao Sorvanel do microfone."],
    ['"USB Mic"', 'Nenhum som chega ao Sorvanel de "USB Mic".'],
  ])("Portuguese muted notice from %s", (device, lead) => {
    expect(dictionaryFor("pt").bar.mic.muted(device).long.startsWith(lead)).toBe(true);
  });

  test("French plural only above one", () => {
    const fr = dictionaryFor("fr");
    expect([0, 1, 2].map((n) => fr.snippets.savedCount(n))).toEqual(["0 enregistré", "1 enregistré", "2 enregistrés"]);
  });

  test.each([
    ["en", 3.14159, "3.1"],
    ["de", 3.14159, "3,1"],
    ["fr", 2, "2,0"],
    ["ja", 0.05, "0.1"],
  ])("%s one decimal of %s", (lang, n, want) => {
    expect(formatOneDecimal(lang, n)).toBe(want);
  });

  test.each([
    ["en", "fr-CA", undefined],
    ["es", "es-AR", undefined],
    ["fr", "fr-CA", "fr-CA"],
    ["fr", "de-DE", "fr-FR"],
    ["ja", null, "ja-JP"],
  ])("%s display locale with web view %s", (lang, browser, want) => {
    expect(displayLocale(lang, browser)).toBe(want);
  });

  test("unknown codes read English", () => {
    expect(dictionaryFor("it")).toBe(dictionaryFor("en"));
    expect(localeTag(42)).toBe("en-US");
  });
});

describe("kept formatters", () => {
  const when = new Date(Date.UTC(2026, 11, 15, 9, 5));
  test.each([undefined, "de-DE", "fr-FR", "ja-JP", "pt-BR", "en-US"])("%s: the text toLocale* gives", (tag) => {
    expect(dateFormat(tag).format(when)).toBe(when.toLocaleDateString(tag));
    const time = { hour: "numeric", minute: "2-digit" } as const;
    expect(dateFormat(tag, time).format(when)).toBe(when.toLocaleTimeString(tag, time));
    expect(numberFormat(tag).format(1234567.5)).toBe((1234567.5).toLocaleString(tag));
    const compact = { notation: "compact", maximumFractionDigits: 1 } as const;
    expect(numberFormat(tag, compact).format(12345)).toBe((12345).toLocaleString(tag, compact));
  });

  test("each locale and options pair is built once, however often a list redraws", () => {
    const made = vi.spyOn(Intl, "DateTimeFormat");
    try {
      for (let i = 0; i < 50; i++) {
        dateFormat("es-ES").format(when);
        dateFormat("es-ES", { hour: "numeric", minute: "2-digit" }).format(when);
      }
      expect(made).toHaveBeenCalledTimes(2);
    } finally {
      made.mockRestore();
    }
  });

  test("an unknown locale still fails as toLocaleString does", () => {
    expect(() => dateFormat("not a tag")).toThrow(RangeError);
    expect(() => when.toLocaleDateString("not a tag")).toThrow(RangeError);
  });
});
