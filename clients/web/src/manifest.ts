import { malformed } from "./errors.js";

/** The iteration numbers of the retail DAT files a tree was baked from (0: not an input). */
export interface ManifestSource {
  portalDatIteration: number;
  cellDatIteration: number;
  localDatIteration: number;
}

/** Where the boot pack lies, how long it is and the 64 hex digits of its SHA-256. */
export interface BootPackRef {
  url: string;
  size: number;
  sha256: string;
  /** Schema 1 only: the shard key of every resource the pack holds. */
  covers?: string[];
}

/** One resource of a schema 1 manifest. */
export interface ShardEntry {
  /** 64 lower-case hex digits of the SHA-256 of the resource's bytes. */
  sha256: string;
  size: number;
  /** The shard's path relative to the manifest. */
  url: string;
}

export interface ManifestV1 {
  version: 1;
  generatedAt: string;
  source: ManifestSource;
  bootPack: BootPackRef;
  /** Shard key (`eor/portal:0x01000001`) to its shard, in the document's order. */
  shards: Map<string, ShardEntry>;
}

export interface ManifestV2 {
  version: 2;
  generatedAt: string;
  source: ManifestSource;
  bootPack: BootPackRef;
  catalogVersion: number;
  namespaces: string[];
  shardUrlTemplate: string;
  catalogUrlTemplate: string | null;
}

/** A file a schema 3 manifest names: its path, length and the 64 hex digits of its SHA-256. */
export interface PublishedFile {
  url: string;
  size: number;
  sha256: string;
}

/** One namespace of a schema 3 manifest and its catalog (version 2). */
export interface NamespaceListing {
  label: string;
  catalog: PublishedFile;
}

export interface ManifestV3 {
  version: 3;
  /** One higher than the release it replaced in the same output directory. */
  release: number;
  generatedAt: string;
  source: ManifestSource;
  bootPack: BootPackRef;
  /** 2: a catalog per namespace; 3: the index head names the namespaces and their pages. */
  catalogVersion: number;
  /** Ascending by label; empty in catalog version 3. */
  namespaces: NamespaceListing[];
  /** A catalog entry's pack number is its index here; in catalog version 3 the index packs are among them. */
  packs: PublishedFile[];
  /** Catalog version 3: the index head. */
  index?: PublishedFile;
  /** Catalog version 3: the delta from the head of the release this one replaced. */
  indexDelta?: PublishedFile;
}

export type Manifest = ManifestV1 | ManifestV2 | ManifestV3;

function describe(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "an array";
  switch (typeof value) {
    case "boolean":
      return "a boolean";
    case "string":
      return "a string";
    case "number":
      if (!Number.isInteger(value)) return "a fractional number";
      return value < 0 ? "a negative number" : "an unsigned integer";
    case "object":
      return "an object";
    default:
      return "an unusable value";
  }
}

// Reads the members of one JSON object, naming a missing or mistyped member
// by its dotted path, in the C++ reader's words.
class Fields {
  private readonly object: Record<string, unknown>;

  constructor(value: unknown, private readonly path: string) {
    if (typeof value !== "object" || value === null || Array.isArray(value)) {
      throw malformed(
        path === ""
          ? `the document must be an object, found ${describe(value)}`
          : `field '${path}' must be an object, found ${describe(value)}`,
      );
    }
    this.object = value as Record<string, unknown>;
  }

  has(name: string): boolean {
    return Object.prototype.hasOwnProperty.call(this.object, name);
  }

  child(name: string): string {
    return this.path === "" ? name : `${this.path}.${name}`;
  }

  member(name: string): unknown {
    if (!Object.prototype.hasOwnProperty.call(this.object, name)) {
      throw malformed(`field '${this.child(name)}' is missing`);
    }
    return this.object[name];
  }

  private mistyped(name: string, wanted: string, found: unknown): never {
    throw malformed(`field '${this.child(name)}' must be ${wanted}, found ${describe(found)}`);
  }

  /** An unsigned integer a JavaScript number holds exactly (below 2^53). */
  u64(name: string): number {
    const value = this.member(name);
    if (typeof value !== "number" || !Number.isInteger(value) || value < 0) {
      return this.mistyped(name, "an unsigned integer", value);
    }
    if (value > Number.MAX_SAFE_INTEGER) {
      throw malformed(
        `field '${this.child(name)}' is ${value}, above the largest this reader accepts (${Number.MAX_SAFE_INTEGER})`,
      );
    }
    return value;
  }

  u32(name: string): number {
    const value = this.u64(name);
    if (value > 0xffffffff) {
      throw malformed(`field '${this.child(name)}' is ${value}, above the largest allowed 4294967295`);
    }
    return value;
  }

  text(name: string): string {
    const value = this.member(name);
    return typeof value === "string" ? value : this.mistyped(name, "a string", value);
  }

  nullableText(name: string): string | null {
    const value = this.member(name);
    if (value === null || typeof value === "string") return value;
    return this.mistyped(name, "a string or null", value);
  }

  textList(name: string): string[] {
    const value = this.member(name);
    if (!Array.isArray(value)) return this.mistyped(name, "an array of strings", value);
    value.forEach((item, i) => {
      if (typeof item !== "string") {
        throw malformed(`field '${this.child(name)}[${i}]' must be a string, found ${describe(item)}`);
      }
    });
    return value as string[];
  }

  object_<T>(name: string, read: (fields: Fields) => T): T {
    return read(new Fields(this.member(name), this.child(name)));
  }

  objectList<T>(name: string, read: (fields: Fields) => T): T[] {
    const value = this.member(name);
    if (!Array.isArray(value)) return this.mistyped(name, "an array", value);
    return value.map((item, i) => read(new Fields(item, `${this.child(name)}[${i}]`)));
  }

  /** A path inside the tree, as the C++ reader accepts it. */
  path_(name: string): string {
    const value = this.text(name);
    if (value.includes("\\") || /^[a-z][a-z0-9+.-]*:/i.test(value) || value.split("/").some((s) => s === "" || s === "." || s === "..")) {
      throw malformed(`field '${this.child(name)}' must be a path inside the tree, found ${JSON.stringify(value)}`);
    }
    return value;
  }

  sha256(name: string): string {
    const value = this.text(name);
    if (!/^[0-9a-f]{64}$/.test(value)) throw malformed(`field '${this.child(name)}' must be 64 lower-case hex digits`);
    return value;
  }
}

function readSource(f: Fields): ManifestSource {
  return {
    portalDatIteration: f.u32("portal_dat_iteration"),
    cellDatIteration: f.u32("cell_dat_iteration"),
    localDatIteration: f.u32("local_dat_iteration"),
  };
}

function readBootPack(f: Fields, withCovers: boolean): BootPackRef {
  const pack: BootPackRef = { url: f.text("url"), size: f.u64("size"), sha256: f.text("sha256") };
  if (withCovers) pack.covers = f.textList("covers");
  return pack;
}

function readV1(f: Fields): ManifestV1 {
  const version = 1 as const;
  f.u32("version");
  const generatedAt = f.text("generated_at");
  const source = f.object_("source", readSource);
  const bootPack = f.object_("boot_pack", (b) => readBootPack(b, true));
  const shardsPath = f.child("shards");
  const members = new Fields(f.member("shards"), shardsPath);
  const shards = new Map<string, ShardEntry>();
  for (const key of Object.keys(f.member("shards") as object)) {
    const entry = members.object_(key, (e) => ({ sha256: e.text("sha256"), size: e.u64("size"), url: e.text("url") }));
    shards.set(key, entry);
  }
  return { version, generatedAt, source, bootPack, shards };
}

function readV2(f: Fields): ManifestV2 {
  const version = 2 as const;
  f.u32("version");
  const m: ManifestV2 = {
    version,
    generatedAt: f.text("generated_at"),
    source: f.object_("source", readSource),
    bootPack: f.object_("boot_pack", (b) => readBootPack(b, false)),
    catalogVersion: f.u32("catalog_version"),
    namespaces: f.textList("namespaces"),
    shardUrlTemplate: f.text("shard_url_template"),
    catalogUrlTemplate: f.nullableText("catalog_url_template"),
  };
  if (m.catalogVersion !== 1) {
    throw malformed(`unsupported catalog_version ${m.catalogVersion}; this reader knows catalog version 1`);
  }
  return m;
}

function readPublishedFile(f: Fields): PublishedFile {
  return { url: f.path_("url"), size: f.u64("size"), sha256: f.sha256("sha256") };
}

function readV3(f: Fields): ManifestV3 {
  const version = 3 as const;
  f.u32("version");
  const m: ManifestV3 = {
    version,
    release: f.u64("release"),
    generatedAt: f.text("generated_at"),
    source: f.object_("source", readSource),
    bootPack: f.object_("boot_pack", readPublishedFile),
    catalogVersion: f.u32("catalog_version"),
    namespaces: f.objectList("namespaces", (n) => ({ label: n.text("label"), catalog: readPublishedFile(n) })),
    packs: f.objectList("packs", readPublishedFile),
  };
  if (f.has("index")) m.index = f.object_("index", readPublishedFile);
  if (f.has("index_delta")) m.indexDelta = f.object_("index_delta", readPublishedFile);
  if (m.catalogVersion !== 2 && m.catalogVersion !== 3) {
    throw malformed(`unsupported catalog_version ${m.catalogVersion}; this reader knows catalog versions 2 and 3`);
  }
  if (m.catalogVersion === 3 && (!m.index || m.namespaces.length > 0)) {
    throw malformed("catalog_version 3 names its namespaces in the index: 'index' is required and 'namespaces' must be empty");
  }
  if (m.catalogVersion === 2 && (m.index || m.indexDelta)) {
    throw malformed("'index' and 'index_delta' belong to catalog_version 3");
  }
  return m;
}

/**
 * Parses the text of a manifest.json of schema 1, 2 or 3, told apart by its
 * `version`. Throws a `malformed` MosaicorError naming the first member that
 * is missing or of the wrong type by its dotted path; members neither schema
 * defines are ignored. Numbers must be integers JavaScript holds exactly
 * (below 2^53); JSON.parse cannot tell `2.0` from `2`, so both read as 2.
 */
export function parseManifest(json: string): Manifest {
  let doc: unknown;
  try {
    doc = JSON.parse(json);
  } catch (e) {
    throw malformed(`not valid JSON: ${(e as Error).message}`);
  }
  return manifestFromJson(doc);
}

/** The same from a document already parsed (the payload of a signed release). */
export function manifestFromJson(doc: unknown): Manifest {
  const f = new Fields(doc, "");
  const version = f.u32("version");
  switch (version) {
    case 1:
      return readV1(f);
    case 2:
      return readV2(f);
    case 3:
      return readV3(f);
    default:
      throw malformed(`unsupported manifest version ${version}; this reader knows versions 1, 2 and 3`);
  }
}
