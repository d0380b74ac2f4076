// Japanese texts of the bar window (its labels and microphone notices) and the quick modes' names.
// The bar page loads only these; the main window's dictionary includes them.
import type { NoticeText } from "../../types";
import type { BarDictionary } from ".";

export const jaBar: BarDictionary = {
  styles: {
    quickStructured: "構造化",
    quickPrompt: "プロンプト",
    quickRaw: "そのまま",
  },
  bar: {
    tapListening: "聞き取り中 · 押して停止",
    holdToSpeak: "押して話す",
    listening: "聞き取り中…",
    recording: "録音中…",
    transcribing: "文字起こし中…",
    stillUploading: "まだアップロード中…",
    slowConnection: "接続が遅いです…",
    reconnecting: "再接続中…",
    error: "エラー",
    checkMic: "マイクを確認",
    copied: "コピーしました",
    micDefaultDevice: "マイク",
    mic: {
      muted: (device: string): NoticeText => ({
        title: "マイクがミュートです",
        short: "マイクがミュートです",
        long: `${device} から Sorvanel に音が届いていません。ミュートかオフになっているようです。ミュートを解除するか、設定 → オーディオで別のマイクを選んでください。`,
      }),
      blocked: (_device: string): NoticeText => ({
        title: "マイクがブロックされています",
        short: "システムがマイクをブロック",
        long: "システムが Sorvanel のマイク使用を許可していません。設定 → プライバシー → マイク →「マイクへのアクセス」でオンにしてください。",
      }),
      noSound: (device: string): NoticeText => ({
        title: "音が録音されていません",
        short: "音が録音されていません",
        long: `Sorvanel は ${device} を聞いていますが、声が聞こえていません。ヘッドセットなど別のマイクで話している場合は、設定 → オーディオで選んでください。`,
      }),
      noDevice: (_device: string): NoticeText => ({
        title: "マイクを確認してください",
        short: "マイクが見つかりません",
        long: "サウンドサーバーが使えるマイクを見つけられません。マイクをつなぐか、サウンド設定 → 入力で有効にしてください。",
      }),
      quickTake: (_device: string): NoticeText => ({
        title: "短すぎました",
        short: "押し続けるか、1回押す",
        long: "短すぎました。話す間キーを押し続けるか、1回押すと聞き取りが続きます。",
      }),
      fallback: (device: string): NoticeText => ({
        title: "マイクを確認してください",
        short: "既定のマイクを使用中",
        long: `選んだマイク ${device} が見つからないため、システムの既定のマイクで録音しています。設定 → オーディオで別のマイクを選んでください。`,
      }),
    },
    micMac: {
      muted: (device: string): NoticeText => ({
        title: "マイクがミュートです",
        short: "マイクがミュートです",
        long: `${device} から Sorvanel に音が届いていません。ミュートを解除するか、設定 → オーディオで別のマイクを選んでください。`,
      }),
      blocked: (_device: string): NoticeText => ({
        title: "マイクがブロックされています",
        short: "macOS がマイクをブロック",
        long: "macOS が Sorvanel のマイク使用を許可していません。システム設定 → プライバシーとセキュリティ → マイクでオンにしてください。",
      }),
      noDevice: (_device: string): NoticeText => ({
        title: "マイクを確認してください",
        short: "マイクが見つかりません",
        long: "macOS が使えるマイクを見つけられません。マイクをつなぐか、システム設定 → サウンド → 入力で選んでください。",
      }),
      fallback: (device: string): NoticeText => ({
        title: "マイクを確認してください",
        short: "既定のマイクを使用中",
        long: `選んだマイク ${device} が見つからないため、Mac の既定のマイクで録音しています。設定 → オーディオで別のマイクを選んでください。`,
      }),
    },
    planVerify: (emailSent: boolean): NoticeText => ({
      title: "メールを確認してください",
      short: "音声入力にはメールの確認が必要",
      long: emailSent
        ? "音声入力を続けるにはメールの確認が必要です。リンクを送りました。"
        : "音声入力を続けるにはメールの確認が必要です。",
    }),
  },
};
