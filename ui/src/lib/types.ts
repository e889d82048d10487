// The program's records as the commands and events carry them.

export interface UserInfo {
  id: string;
  name: string;
  email: string;
}

export interface OrganizationInfo {
  id: string;
  name: string;
  slug: string;
}

export type PrinterState = "idle" | "printing" | "paused" | "offline" | "unknown";

export interface PrinterInfo {
  name: string;
  systemName: string;
  driverName: string;
  uri: string;
  portName: string;
  processor: string;
  dataType: string;
  description: string;
  location: string;
  isDefault: boolean;
  isShared: boolean;
  state: PrinterState;
  stateReasons: string[];
}

export interface DeviceCodeInfo {
  userCode: string;
  verificationUri: string;
  verificationUriComplete?: string;
  verificationUriWithRedirect: string;
  deviceCode: string;
  interval: number;
}

export type DeviceAuthStatus =
  | { status: "pending" }
  | { status: "authorized"; user: UserInfo }
  | { status: "denied" }
  | { status: "expired" }
  | { status: "slow_down" }
  | { status: "error"; error: string };

export interface SyncResult {
  success: boolean;
  synced: number;
  failed: number;
  rateLimited?: boolean;
  retryAfter?: number;
}

export type ConnectionStatus = "connected" | "connecting" | "disconnected" | "error";
