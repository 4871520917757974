// The launcher's commands as the page may call them: each name with its arguments in
// reading order and their types, its mode, and the type of its answer. Mirrors the one
// native table (src/bridge/commands.cpp); commands.test.ts checks the two against
// `veltaris-bridge --list-commands`.

import type { AuthState, Manifest, SimulatorId, UpdateSize, VerifyReport } from './rules';

/** How the native side reads an argument. */
export type ArgType = 'text' | 'flag' | 'optional text' | 'simulator';

export const COMMANDS = {
  sign_in: { mode: 'async', args: { email: 'text', password: 'text', remember: 'flag' } },
  sign_up: { mode: 'async', args: { email: 'text', password: 'text', remember: 'flag' } },
  switch_account: { mode: 'async', args: { email: 'text', password: 'optional text' } },
  remove_account: { mode: 'async', args: { email: 'text' } },
  reset_password: { mode: 'async', args: { email: 'text' } },
  sign_out: { mode: 'async', args: {} },
  auth_state: { mode: 'sync', args: {} },
  get_manifest: { mode: 'async', args: { simulator: 'simulator' } },
  install_update: { mode: 'async', args: { simulator: 'simulator' } },
  update_size: { mode: 'async', args: { simulator: 'simulator' } },
  verify_files: { mode: 'async', args: { simulator: 'simulator' } },
  repair_files: { mode: 'async', args: { simulator: 'simulator' } },
  cancel_install: { mode: 'sync', args: {} },
  set_install_location: { mode: 'sync', args: { parent: 'text', simulator: 'simulator' } },
  launch_game: { mode: 'async', args: { simulator: 'simulator' } },
  check_session: { mode: 'async', args: {} },
  discard_download: { mode: 'async', args: { simulator: 'simulator' } },
  uninstall_game: { mode: 'async', args: { simulator: 'simulator' } },
  move_game: { mode: 'async', args: { parent: 'text', simulator: 'simulator' } },
  get_settings: { mode: 'sync', args: {} },
  set_download_limit: { mode: 'sync', args: { limit: 'optional text' } },
  set_launch_options: { mode: 'sync', args: { options: 'text', simulator: 'simulator' } },
  set_keep_download: { mode: 'async', args: { keep: 'flag' } },
  launcher_version: { mode: 'sync', args: {} },
} as const satisfies Record<string, { mode: 'sync' | 'async'; args: Record<string, ArgType> }>;

export type CommandName = keyof typeof COMMANDS;

/** What each command answers with. */
export interface CommandResults {
  sign_in: string;
  sign_up: 'signed_in' | 'confirm';
  switch_account: string;
  remove_account: null;
  reset_password: null;
  sign_out: null;
  auth_state: AuthState;
  get_manifest: Manifest | null;
  install_update: string;
  /** What installing the offered release downloads; null when up to date. */
  update_size: UpdateSize | null;
  cancel_install: null;
  verify_files: VerifyReport | null;
  repair_files: string;
  set_install_location: string;
  /** "offline" when the game flies on the saved sign-in with the sign-in service out of reach. */
  launch_game: null | 'offline';
  check_session: 'online' | 'offline';
  launcher_version: string;
  discard_download: null;
  uninstall_game: null;
  move_game: string;
  get_settings: PilotSettings;
  set_download_limit: null;
  set_launch_options: null;
  set_keep_download: null;
}

/** The Settings panel's values: the speed limit in bytes per second, launch options per simulator. */
export interface PilotSettings {
  download_speed_limit: number | null;
  launch_options: Partial<Record<SimulatorId, string>>;
  /** Whether the installed release's package is kept, and its bytes on disk. */
  keep_download?: boolean;
  kept_download_bytes?: number;
}

type Specs<K extends CommandName> = (typeof COMMANDS)[K]['args'];
type RequiredArgs<K extends CommandName> = {
  [P in keyof Specs<K> as Specs<K>[P] extends 'text' | 'flag' ? P : never]: Specs<K>[P] extends 'text' ? string : boolean;
};
type OptionalArgs<K extends CommandName> = {
  [P in keyof Specs<K> as Specs<K>[P] extends 'optional text' | 'simulator' ? P : never]?: Specs<K>[P] extends 'simulator'
    ? SimulatorId | null
    : string | null;
};

/** The arguments object of a command: required texts and flags, optional texts and simulators. */
export type CommandArgs<K extends CommandName> = RequiredArgs<K> & OptionalArgs<K>;

/** A typed call through any `invoke(cmd, args)` (the bridge's, or a test's stand-in). */
export function call<K extends CommandName>(
  invoke: (cmd: string, args: Record<string, unknown>) => Promise<unknown>,
  cmd: K,
  args: CommandArgs<K>,
): Promise<CommandResults[K]> {
  return invoke(cmd, args as Record<string, unknown>) as Promise<CommandResults[K]>;
}
