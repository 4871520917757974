#!/usr/bin/env bash
# The macOS bundle's layout: the bundle skeleton of the macOS compile check passes
# scripts/package-macos --check, and copies of it damaged one way each are refused.
# usage: check_macos_bundle.sh <source dir> <host build dir>
set -euo pipefail
src=$1
build=$2
bash "$src/scripts/macos-check" --layout-only "$build"
bundle="$build/macos-cross/Veltaris Launcher.app"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "packaging: $*" >&2; exit 1; }

# name | what is done to a fresh copy (run in the copy's parent folder, $app is its path)
cases=(
  'identifier|sed -i "s/com.veltaris.launcher/com.veltaris.other/" "$app/Contents/Info.plist"'
  'version|sed -i "s/>1.1.0</>1.0.9</" "$app/Contents/Info.plist"'
  'minimum system|sed -i "s/>11.0</>10.15</" "$app/Contents/Info.plist"'
  'executable name|mv "$app/Contents/MacOS/Veltaris Launcher" "$app/Contents/MacOS/veltaris-launcher"'
  'executable not arm64|printf "\177ELF\002\001\001\000\000\000\000\000\000\000\000\000" > "$app/Contents/MacOS/Veltaris Launcher"'
  'icon missing|rm "$app/Contents/Resources/icon.icns"'
  'icon not icns|printf "not an icon" > "$app/Contents/Resources/icon.icns"'
  'frameworks folder|rmdir "$app/Contents/Frameworks"'
  'bundle name|mv "$app" "$(dirname "$app")/Veltaris.app"; app="$(dirname "$app")/Veltaris.app"'
)
for c in "${cases[@]}"; do
  name=${c%%|*}
  damage=${c#*|}
  rm -rf "$work/case"
  mkdir "$work/case"
  cp -a "$bundle" "$work/case/"
  app="$work/case/Veltaris Launcher.app"
  eval "$damage"
  if bash "$src/scripts/package-macos" --check "$app" >/dev/null 2>&1; then
    fail "the layout check let a bundle with a wrong $name through"
  fi
done
echo "packaging: the bundle layout and ${#cases[@]} damaged copies checked"
