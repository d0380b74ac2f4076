// French texts of the bar window (its labels and microphone notices) and the quick modes' names.
// The bar page loads only these; the main window's dictionary includes them.
import type { NoticeText } from "../../types";
import type { BarDictionary } from ".";

export const frBar: BarDictionary = {
  styles: {
    quickStructured: "Structuré",
    quickPrompt: "Prompt",
    quickRaw: "Brut",
  },
  bar: {
    tapListening: "Écoute · appuyez pour arrêter",
    holdToSpeak: "Maintenir pour parler",
    listening: "Écoute…",
    recording: "Enregistrement…",
    transcribing: "Transcription…",
    stillUploading: "Envoi en cours…",
    slowConnection: "Connexion lente…",
    reconnecting: "Reconnexion…",
    error: "Erreur",
    checkMic: "Vérifiez votre micro",
    copied: "Copié",
    micDefaultDevice: "le micro",
    mic: {
      muted: (device: string): NoticeText => ({
        title: "Micro coupé",
        short: "Le micro est coupé",
        long: `Aucun son n'arrive à Sorvanel depuis ${device}. Il semble coupé ou éteint : réactivez-le, ou choisissez un autre micro dans Réglages → Audio.`,
      }),
      blocked: (_device: string): NoticeText => ({
        title: "Micro bloqué",
        short: "Le système a bloqué le micro",
        long: "Le système ne laisse pas Sorvanel utiliser le micro. Activez-le dans Réglages → Confidentialité → Micro → « Accès au micro ».",
      }),
      noSound: (device: string): NoticeText => ({
        title: "Aucun son enregistré",
        short: "Aucun son enregistré",
        long: `Sorvanel écoute ${device} et n'a pas entendu votre voix. Si vous parlez dans un autre micro (un casque, par exemple), choisissez-le dans Réglages → Audio.`,
      }),
      noDevice: (_device: string): NoticeText => ({
        title: "Vérifiez votre micro",
        short: "Aucun micro trouvé",
        long: "Le serveur de son ne trouve aucun micro qui fonctionne. Branchez-en un, ou activez-le dans Réglages du son → Entrée.",
      }),
      quickTake: (_device: string): NoticeText => ({
        title: "C'était rapide",
        short: "Maintenez la touche ou appuyez une fois",
        long: "C'était rapide. Maintenez la touche pendant que vous parlez, ou appuyez une fois et l'écoute continue.",
      }),
      fallback: (device: string): NoticeText => ({
        title: "Vérifiez votre micro",
        short: "Micro par défaut utilisé",
        long: `Le micro choisi, ${device}, est introuvable : Sorvanel enregistre avec celui du système. Choisissez-en un autre dans Réglages → Audio.`,
      }),
    },
    micMac: {
      muted: (device: string): NoticeText => ({
        title: "Micro coupé",
        short: "Le micro est coupé",
        long: `Aucun son n'arrive à Sorvanel depuis ${device}. Réactivez-le, ou choisissez un autre micro dans Réglages → Audio.`,
      }),
      blocked: (_device: string): NoticeText => ({
        title: "Micro bloqué",
        short: "macOS a bloqué le micro",
        long: "macOS ne laisse pas Sorvanel utiliser le micro. Activez-le dans Réglages Système → Confidentialité et sécurité → Micro.",
      }),
      noDevice: (_device: string): NoticeText => ({
        title: "Vérifiez votre micro",
        short: "Aucun micro trouvé",
        long: "macOS ne trouve aucun micro qui fonctionne. Branchez-en un, ou choisissez-le dans Réglages Système → Son → Entrée.",
      }),
      fallback: (device: string): NoticeText => ({
        title: "Vérifiez votre micro",
        short: "Micro par défaut utilisé",
        long: `Le micro choisi, ${device}, est introuvable : Sorvanel enregistre avec celui du Mac. Choisissez-en un autre dans Réglages → Audio.`,
      }),
    },
    planVerify: (emailSent: boolean): NoticeText => ({
      title: "Confirmez votre e-mail",
      short: "Confirmez votre e-mail pour dicter",
      long: emailSent
        ? "Confirmez votre e-mail pour continuer à dicter : nous vous avons envoyé un lien."
        : "Confirmez votre e-mail pour continuer à dicter.",
    }),
  },
};
