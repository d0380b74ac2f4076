// Deployment settings the pages are built with: the pages' own backend base URL (telemetry,
// e-mail-code sign-in, the update-manifest probe), the hosted auth service, the product web site
// and the support address. The same values as the core's build configuration (CMakeLists.txt);
// the build passes them in through VITE_SORV_* variables, and these defaults apply otherwise.
const env = (import.meta as unknown as { env?: Record<string, string | undefined> }).env ?? {};

export const BACKEND_URL = env.VITE_SORV_BACKEND_URL || "https://api.sorvanel.app";
export const AUTH_URL = env.VITE_SORV_AUTH_URL || "https://auth.sorvanel.app";
export const AUTH_PUBLISHABLE_KEY = env.VITE_SORV_AUTH_KEY || "sorvanel-pages-publishable";
export const WEB_ORIGIN = env.VITE_SORV_WEB_ORIGIN || "https://sorvanel.app";
export const SUPPORT_EMAIL = env.VITE_SORV_SUPPORT_EMAIL || "support@sorvanel.app";
export const APP_VERSION = "1.47.0";
