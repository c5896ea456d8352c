#!/usr/bin/env bash
# kiv-invoke scan_instance_cmd on a generated instance: the whole report comes back as one
# compact JSON line (instance, scanned_at, issues, summary, duration_ms, in that order), with
# and without the disabled jars; a folder that is not an instance fails on stderr with exit 1.
#   scan_instance_test.sh KIV_INVOKE MAKE_INSTANCE
set -euo pipefail
invoke=$1
make_instance=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kiv-scan-test-XXXXXX")
trap 'rm -rf "$work"' EXIT
export USERPROFILE="$work/profile" HOME="$work/home" XDG_CONFIG_HOME="$work/config"
instance="$work/Generated Pack"
# Eight jars in mods/ and two in mods/disabled/, some of them needing a mod that is not there.
"$make_instance" --jars 8 --total-mb 2 --out "$instance" >/dev/null

check() { # name expected actual
  if [ "$2" != "$3" ]; then
    printf 'FAIL %s\n  expected: %s\n  actual:   %s\n' "$1" "$2" "$3"
    exit 1
  fi
  echo "ok $1"
}

# Checks one report with node (which the web UI's build needs anyway) and prints what differs
# from the expectations, or nothing.
check_report() { # report-file include-disabled expected-mods started-at
  node - "$@" "$instance" <<'EOF'
const [file, includeDisabled, expectedMods, startedAt, root] = process.argv.slice(2);
const raw = require('fs').readFileSync(file, 'utf8');
const faults = [];
const expect = (what, ok) => { if (!ok) faults.push(what); };
const keys = (value) => Object.keys(value).join(',');
expect('one line', raw.endsWith('\n') && raw.indexOf('\n') === raw.length - 1);
const line = raw.slice(0, -1);
const report = JSON.parse(line);
expect('compact JSON', JSON.stringify(report) === line);
expect(`report members: ${keys(report)}`, keys(report) === 'instance,scanned_at,issues,summary,duration_ms');
const { instance } = report;
expect(`instance members: ${keys(instance)}`,
  keys(instance) === 'name,root_path,launcher,minecraft_version,loader,mods');
expect(`instance: ${JSON.stringify({ ...instance, mods: undefined })}`,
  instance.name === 'Generated Pack' && instance.root_path === root && instance.launcher === 'curseforge' &&
  instance.minecraft_version === '1.20.1' &&
  JSON.stringify(instance.loader) === '{"loader_type":"fabric","version":"0.15.7"}');
expect(`${instance.mods.length} mods`, instance.mods.length === Number(expectedMods));
for (const mod of instance.mods) {
  expect(`mod members: ${keys(mod)}`,
    keys(mod) === 'file_name,file_path,mod_id,display_name,version,loader,environment,dependencies,disabled');
  expect(`${mod.file_name} disabled ${mod.disabled}`, mod.disabled === mod.file_path.includes('/mods/disabled/'));
}
expect('disabled jars only when asked for',
  instance.mods.some((mod) => mod.disabled) === (includeDisabled === 'true'));
const seconds = Number(/^unix:(\d+)$/.exec(report.scanned_at)?.[1]);
expect(`scanned_at ${report.scanned_at}`, seconds >= Number(startedAt) && seconds <= Date.now() / 1000 + 1);
expect(`duration_ms ${report.duration_ms}`, Number.isInteger(report.duration_ms) && report.duration_ms >= 0);
expect('some findings', report.issues.length > 0);
const rank = { blocking: 2, warning: 1, info: 0, high: 2, medium: 1, low: 0 };
report.issues.forEach((issue, index) => {
  expect(`finding members: ${keys(issue)}`, /^id,severity,confidence,title,explanation,affected_mods,suggested_actions,sources(,technical_details)?(,rule_id)?$/.test(keys(issue)));
  const next = report.issues[index + 1];
  if (next) {
    const order = rank[next.severity] - rank[issue.severity] || rank[next.confidence] - rank[issue.confidence] ||
      (issue.title < next.title ? -1 : issue.title > next.title ? 1 : 0);
    expect(`findings sorted at ${index}`, order <= 0);
  }
});
expect(`summary members: ${keys(report.summary)}`, keys(report.summary) === 'blocking,warning,info,ok');
for (const severity of ['blocking', 'warning', 'info']) {
  const count = report.issues.filter((issue) => issue.severity === severity).length;
  expect(`summary ${severity} ${report.summary[severity]} for ${count} findings`, report.summary[severity] === count);
}
process.stdout.write(faults.join('; '));
EOF
}

started=$(date +%s)
"$invoke" scan_instance_cmd "{\"path\": \"$instance\", \"includeDisabled\": false}" >"$work/report.json"
check "report without disabled jars" "" "$(check_report "$work/report.json" false 8 "$started")"

"$invoke" scan_instance_cmd "{\"path\": \"$instance\", \"includeDisabled\": true}" >"$work/report.json"
check "report with disabled jars" "" "$(check_report "$work/report.json" true 10 "$started")"

mkdir -p "$work/not an instance"
status=0
"$invoke" scan_instance_cmd "{\"path\": \"$work/not an instance\", \"includeDisabled\": false}" \
  >"$work/out" 2>"$work/err" || status=$?
check "not an instance exits 1" "1" "$status"
check "not an instance prints no report" "" "$(cat "$work/out")"
err=$(cat "$work/err")
check "not an instance names the folder" \
  "Invalid instance: No mods/ folder in $work/not an instance" "${err%%. *}"
