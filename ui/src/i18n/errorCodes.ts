// Every failure code that reaches the interface: the codes a command or an event of the core can
// answer, and those the interface raises itself. Each has a text in every dictionary; a test keeps
// the first list equal to the codes written in the core's sources.
export const coreErrorCodes = [
  "E_BRIDGE",
  "E_BUSY",
  "E_CHANGED",
  "E_DELETE",
  "E_ENGINE",
  "E_ENGINE_BUSY",
  "E_ENGINE_EXITED",
  "E_ENGINE_INVALID",
  "E_ENGINE_MISSING",
  "E_ENGINE_PORT",
  "E_ENGINE_UNPINNED",
  "E_ENGINE_VARIANT",
  "E_HASH",
  "E_ID",
  "E_MISSING",
  "E_MODEL_CHANGED",
  "E_MODEL_REMOVED",
  "E_MODEL_UNLOADED",
  "E_NET",
  "E_NOT_FOUND",
  "E_NOT_GGUF",
  "E_NOT_PROJECTOR",
  "E_NOT_READY",
  "E_OFFLINE",
  "E_PARTS_MISSING",
  "E_PICTURE",
  "E_PORT",
  "E_PROJECTOR",
  "E_REGISTRY",
  "E_SHORT",
  "E_SIGNATURE",
  "E_SPACE",
  "E_SPAWN",
  "E_TIMEOUT",
  "E_TOO_LARGE",
  "E_TOO_LONG",
  "E_UPDATE",
  "E_WRITE",
  "E_ZIP",
] as const;

/**
 * The mark of a full disk (or a spent quota) in a failed write, "E_WRITE|disk full|<the system's text>": the
 * sentence then says so in the user's language, whatever language the system's text is in.
 */
export const DISK_FULL = "disk full";

/**
 * Codes that the core once wrote into records it stores (a chat message's error) and now writes as another:
 * read as the code that names the same event now. E_ENGINE_STOPPED was an answer's engine that ended by itself.
 */
export const storedErrorCodes: Readonly<Record<string, (typeof coreErrorCodes)[number]>> = { E_ENGINE_STOPPED: "E_ENGINE_EXITED" };

export const interfaceErrorCodes = ["E_DOC_TYPE", "E_DOC_ENCODING", "E_DOC_EMPTY", "E_DOC_READ", "E_OTHER_MODEL"] as const;

export type ErrorCode = (typeof coreErrorCodes)[number] | (typeof interfaceErrorCodes)[number];
