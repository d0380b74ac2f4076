// Spanish (Mexico) texts of the bar window (its labels and microphone notices) and the quick modes' names.
// The bar page loads only these; the main window's dictionary includes them.
import type { NoticeText } from "../../types";
import type { BarDictionary } from ".";

export const esBar: BarDictionary = {
  styles: {
    quickStructured: "Estructurado",
    quickPrompt: "Prompt",
    quickRaw: "Sin procesar",
  },
  bar: {
    tapListening: "Escuchando · toca para detener",
    holdToSpeak: "Mantén para hablar",
    listening: "Escuchando…",
    recording: "Grabando…",
    transcribing: "Transcribiendo…",
    stillUploading: "Todavía subiendo…",
    slowConnection: "Conexión lenta…",
    reconnecting: "Reconectando…",
    error: "Error",
    checkMic: "Revisa tu micrófono",
    copied: "Copiado",
    micDefaultDevice: "el micrófono",
    mic: {
      muted: (device: string): NoticeText => ({
        title: "Micrófono silenciado",
        short: "El micrófono está silenciado",
        long: `No llega sonido a Sorvanel desde ${device}. Parece silenciado o apagado: actívalo o elige otro micrófono en Ajustes → Audio.`,
      }),
      blocked: (_device: string): NoticeText => ({
        title: "Micrófono bloqueado",
        short: "El sistema bloqueó el micrófono",
        long: "El sistema no deja que Sorvanel use el micrófono. Actívalo en Ajustes → Privacidad → Micrófono → “Acceso al micrófono”.",
      }),
      noSound: (device: string): NoticeText => ({
        title: "No se grabó sonido",
        short: "No se grabó sonido",
        long: `Sorvanel está escuchando ${device} y no ha oído tu voz. Si hablas a otro micrófono (como unos audífonos), elígelo en Ajustes → Audio.`,
      }),
      noDevice: (_device: string): NoticeText => ({
        title: "Revisa tu micrófono",
        short: "No se encontró micrófono",
        long: "El servidor de sonido no encuentra ningún micrófono que funcione. Conecta uno o actívalo en Ajustes de sonido → Entrada.",
      }),
      quickTake: (_device: string): NoticeText => ({
        title: "Fue muy rápido",
        short: "Mantén la tecla o toca una vez",
        long: "Fue muy rápido. Mantén la tecla mientras hablas, o tócala una vez y seguirá escuchando.",
      }),
      fallback: (device: string): NoticeText => ({
        title: "Revisa tu micrófono",
        short: "Usando el micrófono predeterminado",
        long: `No se encontró el micrófono que elegiste, ${device}, así que Sorvanel graba con el predeterminado del sistema. Elige otro en Ajustes → Audio.`,
      }),
    },
    micMac: {
      muted: (device: string): NoticeText => ({
        title: "Micrófono silenciado",
        short: "El micrófono está silenciado",
        long: `No llega sonido a Sorvanel desde ${device}. Actívalo o elige otro micrófono en Ajustes → Audio.`,
      }),
      blocked: (_device: string): NoticeText => ({
        title: "Micrófono bloqueado",
        short: "macOS bloqueó el micrófono",
        long: "macOS no deja que Sorvanel use el micrófono. Actívalo en Configuración del Sistema → Privacidad y seguridad → Micrófono.",
      }),
      noDevice: (_device: string): NoticeText => ({
        title: "Revisa tu micrófono",
        short: "No se encontró micrófono",
        long: "macOS no encuentra ningún micrófono que funcione. Conecta uno o elígelo en Configuración del Sistema → Sonido → Entrada.",
      }),
      fallback: (device: string): NoticeText => ({
        title: "Revisa tu micrófono",
        short: "Usando el micrófono predeterminado",
        long: `No se encontró el micrófono que elegiste, ${device}, así que Sorvanel graba con el predeterminado de la Mac. Elige otro en Ajustes → Audio.`,
      }),
    },
    planVerify: (emailSent: boolean): NoticeText => ({
      title: "Confirma tu correo",
      short: "Confirma tu correo para dictar",
      long: emailSent
        ? "Confirma tu correo para seguir dictando: te enviamos un enlace."
        : "Confirma tu correo para seguir dictando.",
    }),
  },
};
