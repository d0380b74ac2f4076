// German texts of the bar window (its labels and microphone notices) and the quick modes' names.
// The bar page loads only these; the main window's dictionary includes them.
import type { NoticeText } from "../../types";
import type { BarDictionary } from ".";

export const deBar: BarDictionary = {
  styles: {
    quickStructured: "Strukturiert",
    quickPrompt: "Prompt",
    quickRaw: "Roh",
  },
  bar: {
    tapListening: "Hört zu · tippen zum Stoppen",
    holdToSpeak: "Halten zum Sprechen",
    listening: "Hört zu…",
    recording: "Aufnahme…",
    transcribing: "Transkribiert…",
    stillUploading: "Lädt noch hoch…",
    slowConnection: "Langsame Verbindung…",
    reconnecting: "Verbindet neu…",
    error: "Fehler",
    checkMic: "Mikro prüfen",
    copied: "Kopiert",
    micDefaultDevice: "dem Mikrofon",
    mic: {
      muted: (device: string): NoticeText => ({
        title: "Mikrofon stumm",
        short: "Mikro ist stumm",
        long: `Von ${device} kommt kein Ton bei Sorvanel an. Es scheint stumm oder aus zu sein – schalte es ein oder wähle unter Einstellungen → Audio ein anderes.`,
      }),
      blocked: (_device: string): NoticeText => ({
        title: "Mikrofon blockiert",
        short: "Das System blockiert das Mikro",
        long: "Das System lässt Sorvanel das Mikrofon nicht nutzen. Schalte es unter Einstellungen → Datenschutz → Mikrofon → „Mikrofonzugriff“ ein.",
      }),
      noSound: (device: string): NoticeText => ({
        title: "Kein Ton aufgenommen",
        short: "Kein Ton aufgenommen",
        long: `Sorvanel hört ${device} zu und hat deine Stimme nicht gehört. Wenn du in ein anderes Mikrofon sprichst (etwa ein Headset), wähle es unter Einstellungen → Audio.`,
      }),
      noDevice: (_device: string): NoticeText => ({
        title: "Prüfe dein Mikrofon",
        short: "Kein Mikrofon gefunden",
        long: "Der Soundserver findet kein funktionierendes Mikrofon. Schließ eins an oder aktiviere es unter Toneinstellungen → Eingabe.",
      }),
      quickTake: (_device: string): NoticeText => ({
        title: "Das war kurz",
        short: "Taste halten oder einmal tippen",
        long: "Das war kurz. Halte die Taste, während du sprichst, oder tippe einmal, dann hört es weiter zu.",
      }),
      fallback: (device: string): NoticeText => ({
        title: "Prüfe dein Mikrofon",
        short: "Standardmikrofon in Gebrauch",
        long: `Dein gewähltes Mikrofon ${device} wurde nicht gefunden, deshalb nimmt Sorvanel über den Systemstandard auf. Wähle unter Einstellungen → Audio ein anderes.`,
      }),
    },
    micMac: {
      muted: (device: string): NoticeText => ({
        title: "Mikrofon stumm",
        short: "Mikro ist stumm",
        long: `Von ${device} kommt kein Ton bei Sorvanel an. Schalte es ein oder wähle unter Einstellungen → Audio ein anderes.`,
      }),
      blocked: (_device: string): NoticeText => ({
        title: "Mikrofon blockiert",
        short: "macOS blockiert das Mikro",
        long: "macOS lässt Sorvanel das Mikrofon nicht nutzen. Schalte es unter Systemeinstellungen → Datenschutz & Sicherheit → Mikrofon ein.",
      }),
      noDevice: (_device: string): NoticeText => ({
        title: "Prüfe dein Mikrofon",
        short: "Kein Mikrofon gefunden",
        long: "macOS findet kein funktionierendes Mikrofon. Schließ eins an oder wähle es unter Systemeinstellungen → Ton → Eingang.",
      }),
      fallback: (device: string): NoticeText => ({
        title: "Prüfe dein Mikrofon",
        short: "Standardmikrofon in Gebrauch",
        long: `Dein gewähltes Mikrofon ${device} wurde nicht gefunden, deshalb nimmt Sorvanel über den Mac-Standard auf. Wähle unter Einstellungen → Audio ein anderes.`,
      }),
    },
    planVerify: (emailSent: boolean): NoticeText => ({
      title: "Bestätige deine E-Mail",
      short: "E-Mail bestätigen zum Diktieren",
      long: emailSent
        ? "Bestätige deine E-Mail, um weiter zu diktieren: Wir haben dir einen Link gesendet."
        : "Bestätige deine E-Mail, um weiter zu diktieren.",
    }),
  },
};
