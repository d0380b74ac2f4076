// The platform name, asked of the shell once per page.
import { osPlatform } from "../shell";

// The shell answers the operating system's name; the pages carry the core's platform name
// ("linux-x86_64", the only Linux build there is), so page and core telemetry agree.
export function mapPlatformName(os: string): string {
  if (os === "windows") return "windows-x86_64";
  if (os === "macos") return "darwin";
  if (os === "linux") return "linux-x86_64";
  return os;
}

let cached: Promise<string> | null = null;

/** "windows-x86_64", "darwin", the shell's own name ("linux-x86_64" here), or "unknown" on failure. */
export function platformName(): Promise<string> {
  if (!cached) cached = osPlatform().then(mapPlatformName, () => "unknown");
  return cached;
}

/** Permission state of the platform "darwin" only; elsewhere nothing to look up or request. */
export const permissionState = { known: true, missing: [] as string[] };
