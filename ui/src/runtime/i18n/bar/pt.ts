// Portuguese (Brazil) texts of the bar window (its labels and microphone notices) and the quick modes' names.
// The bar page loads only these; the main window's dictionary includes them.
import type { NoticeText } from "../../types";
import type { BarDictionary } from ".";
import { portugueseFrom } from "../format";

export const ptBar: BarDictionary = {
  styles: {
    quickStructured: "Estruturado",
    quickPrompt: "Prompt",
    quickRaw: "Cru",
  },
  bar: {
    tapListening: "Ouvindo · toque para parar",
    holdToSpeak: "Segure para falar",
    listening: "Ouvindo…",
    recording: "Gravando…",
    transcribing: "Transcrevendo…",
    stillUploading: "Ainda enviando…",
    slowConnection: "Conexão lenta…",
    reconnecting: "Reconectando…",
    error: "Erro",
    checkMic: "Confira o microfone",
    copied: "Copiado",
    micDefaultDevice: "o microfone",
    mic: {
      muted: (device: string): NoticeText => ({
        title: "Microfone mudo",
        short: "O microfone está mudo",
        long: `Nenhum som chega ao Sorvanel ${portugueseFrom(device)}. Parece mudo ou desligado — ative o som ou escolha outro microfone em Configurações → Áudio.`,
      }),
      blocked: (_device: string): NoticeText => ({
        title: "Microfone bloqueado",
        short: "O sistema bloqueou o microfone",
        long: "O sistema não deixa o Sorvanel usar o microfone. Ative em Configurações → Privacidade → Microfone → “Acesso ao microfone”.",
      }),
      noSound: (device: string): NoticeText => ({
        title: "Nenhum som gravado",
        short: "Nenhum som gravado",
        long: `O Sorvanel está ouvindo ${device} e não escutou sua voz. Se você fala em outro microfone (como um headset), escolha-o em Configurações → Áudio.`,
      }),
      noDevice: (_device: string): NoticeText => ({
        title: "Confira seu microfone",
        short: "Nenhum microfone encontrado",
        long: "O servidor de som não encontra nenhum microfone funcionando. Conecte um ou ative-o em Configurações de som → Entrada.",
      }),
      quickTake: (_device: string): NoticeText => ({
        title: "Foi rapidinho",
        short: "Segure a tecla ou toque uma vez",
        long: "Foi rapidinho. Segure a tecla enquanto fala, ou toque uma vez e ele continua ouvindo.",
      }),
      fallback: (device: string): NoticeText => ({
        title: "Confira seu microfone",
        short: "Usando o microfone padrão",
        long: `O microfone escolhido, ${device}, não foi encontrado, então o Sorvanel está gravando com o padrão do sistema. Escolha outro em Configurações → Áudio.`,
      }),
    },
    micMac: {
      muted: (device: string): NoticeText => ({
        title: "Microfone mudo",
        short: "O microfone está mudo",
        long: `Nenhum som chega ao Sorvanel ${portugueseFrom(device)}. Ative o som ou escolha outro microfone em Configurações → Áudio.`,
      }),
      blocked: (_device: string): NoticeText => ({
        title: "Microfone bloqueado",
        short: "O macOS bloqueou o microfone",
        long: "O macOS não deixa o Sorvanel usar o microfone. Ative em Ajustes do Sistema → Privacidade e Segurança → Microfone.",
      }),
      noDevice: (_device: string): NoticeText => ({
        title: "Confira seu microfone",
        short: "Nenhum microfone encontrado",
        long: "O macOS não encontra nenhum microfone funcionando. Conecte um ou escolha em Ajustes do Sistema → Som → Entrada.",
      }),
      fallback: (device: string): NoticeText => ({
        title: "Confira seu microfone",
        short: "Usando o microfone padrão",
        long: `O microfone escolhido, ${device}, não foi encontrado, então o Sorvanel está gravando com o padrão do Mac. Escolha outro em Configurações → Áudio.`,
      }),
    },
    planVerify: (emailSent: boolean): NoticeText => ({
      title: "Confirme seu e-mail",
      short: "Confirme seu e-mail para ditar",
      long: emailSent
        ? "Confirme seu e-mail para continuar ditando: enviamos um link para você."
        : "Confirme seu e-mail para continuar ditando.",
    }),
  },
};
