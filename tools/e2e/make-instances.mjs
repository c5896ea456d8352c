// Small CurseForge instances for the end-to-end tests: a minecraftinstance.json and mods/*.jar,
// where each jar is a stored (uncompressed) zip holding a Fabric or Forge metadata file. The
// zips are written here byte by byte, so the tests need no archive tool and no checked-in jar.
//   node make-instances.mjs PROFILE   writes the two sample instances below PROFILE
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const crcTable = new Uint32Array(256).map((_, index) => {
  let value = index;
  for (let bit = 0; bit < 8; bit += 1) value = value & 1 ? 0xedb88320 ^ (value >>> 1) : value >>> 1;
  return value >>> 0;
});

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = crcTable[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

/** A zip of stored entries; `entries` is a list of [name, text or Buffer]. */
export function storedZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  // 2024-01-01 00:00 in MS-DOS form, so the same entries always give the same bytes.
  const dosTime = 0;
  const dosDate = ((2024 - 1980) << 9) | (1 << 5) | 1;
  for (const [name, content] of entries) {
    const nameBytes = Buffer.from(name, 'utf8');
    const data = Buffer.isBuffer(content) ? content : Buffer.from(content, 'utf8');
    const crc = crc32(data);
    // The local header and the central directory entry share this run of fields.
    const shared = (header, at) => {
      header.writeUInt16LE(20, at); // version needed
      header.writeUInt16LE(0x0800, at + 2); // names are UTF-8
      header.writeUInt16LE(0, at + 4); // stored
      header.writeUInt16LE(dosTime, at + 6);
      header.writeUInt16LE(dosDate, at + 8);
      header.writeUInt32LE(crc, at + 10);
      header.writeUInt32LE(data.length, at + 14);
      header.writeUInt32LE(data.length, at + 18);
      header.writeUInt16LE(nameBytes.length, at + 22);
    };
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    shared(local, 4);
    locals.push(local, nameBytes, data);

    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4); // made by
    shared(central, 6);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const centralSize = centrals.reduce((size, part) => size + part.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(centralSize, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, ...centrals, end]);
}

/** A Fabric mod jar: `fabric.mod.json` with the given id, name and version. */
export function fabricJar({ id, name, version, environment = '*', depends = {} }) {
  const metadata = { schemaVersion: 1, id, version, name, environment, depends };
  return storedZip([
    ['fabric.mod.json', JSON.stringify(metadata, null, 2)],
    [`${id.replace(/[^a-z0-9_]/g, '_')}/Main.class`, Buffer.from([0xca, 0xfe, 0xba, 0xbe, 0, 0, 0, 0x41])],
  ]);
}

/** A Forge mod jar: `META-INF/mods.toml` with one mod. */
export function forgeJar({ id, name, version }) {
  const toml = [
    'modLoader="javafml"',
    'loaderVersion="[47,)"',
    'license="MIT"',
    '[[mods]]',
    `modId="${id}"`,
    `version="${version}"`,
    `displayName="${name}"`,
    '',
  ].join('\n');
  return storedZip([['META-INF/mods.toml', toml]]);
}

/**
 * Writes one CurseForge instance below `profile` (curseforge/minecraft/Instances/<folder>) and
 * answers its folder. `instance` holds `name` (the name in minecraftinstance.json), `gameVersion`,
 * `loaderName` (e.g. "fabric-0.15.11-1.20.1") and `jars`, a map of file name to jar bytes.
 */
export function makeCurseForgeInstance(profile, folder, instance) {
  const root = join(profile, 'curseforge', 'minecraft', 'Instances', folder);
  mkdirSync(join(root, 'mods'), { recursive: true });
  const file = {
    baseModLoader: { name: instance.loaderName },
    gameVersion: instance.gameVersion,
    name: instance.name,
    installedAddons: [],
  };
  writeFileSync(join(root, 'minecraftinstance.json'), JSON.stringify(file, null, 2));
  for (const [fileName, bytes] of Object.entries(instance.jars)) writeFileSync(join(root, 'mods', fileName), bytes);
  return root;
}

// Text that a page would run if it ever put a name into markup instead of text.
export const hostileFolder = '<img src=x onerror=window.__kivInjected=1>';
export const hostileName = '<b>x</b> <img src=x onerror=window.__kivInjected=2>';

/**
 * "Cozy Farm", Fabric 1.20.1 with a library, a content mod that needs it and a client-only
 * renderer, written below `profile` in `folder` (by default "Cozy Farm"). Answers its folder.
 */
export function makeCozyFarm(profile, folder = 'Cozy Farm') {
  return makeCurseForgeInstance(profile, folder, {
    name: 'Cozy Farm',
    gameVersion: '1.20.1',
    loaderName: 'fabric-0.15.11-1.20.1',
    jars: {
      'fabric-api-0.92.2+1.20.1.jar': fabricJar({ id: 'fabric-api', name: 'Fabric API', version: '0.92.2+1.20.1' }),
      'farmers-delight-1.4.jar': fabricJar({
        id: 'farmersdelight', name: "Farmer's Delight", version: '1.4', depends: { 'fabric-api': '*' },
      }),
      'sodium-0.5.8.jar': fabricJar({ id: 'sodium', name: 'Sodium', version: '0.5.8', environment: 'client' }),
    },
  });
}

/**
 * The two sample instances: "Cozy Farm" (above) and one whose folder and pack name hold markup
 * (Forge, a single mod). Made in reverse name order, so a sorted listing is not an accident of
 * the file system. Answers their folders.
 */
export function makeSampleInstances(profile) {
  const cozy = makeCozyFarm(profile);
  const hostile = makeCurseForgeInstance(profile, hostileFolder, {
    name: hostileName,
    gameVersion: '1.20.1',
    loaderName: 'forge-47.2.0',
    jars: { 'jei-15.2.0.jar': forgeJar({ id: 'jei', name: 'Just Enough Items', version: '15.2.0' }) },
  });
  return { cozy, hostile };
}

if (import.meta.url === pathToFileURL(process.argv[1] ?? '').href) {
  const profile = process.argv[2];
  if (!profile) {
    console.error('usage: node make-instances.mjs PROFILE');
    process.exit(2);
  }
  console.log(JSON.stringify(makeSampleInstances(profile)));
}
