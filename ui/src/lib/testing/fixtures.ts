// Records as the program answers them, for the UI's tests.
import type { OrganizationInfo, PrinterInfo, UserInfo } from "../types";

export const ada: UserInfo = { id: "u1", name: "ada Lovelace", email: "ada@example.test" };
export const shop: OrganizationInfo = { id: "org-1", name: "shop on the corner", slug: "shop" };
export const bakery: OrganizationInfo = { id: "org-2", name: "Bakery", slug: "bakery-central" };

export function printer(name: string, state: PrinterInfo["state"] = "idle"): PrinterInfo {
  return {
    name,
    systemName: name.toLowerCase(),
    driverName: "raw",
    uri: "socket://127.0.0.1:9100",
    portName: "",
    processor: "",
    dataType: "RAW",
    description: "",
    location: "",
    isDefault: false,
    isShared: false,
    state,
    stateReasons: [],
  };
}

export const deviceCode = {
  userCode: "ABCDEFGH",
  verificationUri: "https://id.example/device",
  verificationUriWithRedirect:
    "https://id.example/device?user_code=ABCDEFGH&redirect_uri=tembraptc%3A%2F%2Fauth%2Fcallback",
  deviceCode: "dc-1",
  interval: 5,
};
