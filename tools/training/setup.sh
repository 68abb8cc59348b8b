#!/usr/bin/env bash
# Installs what the mask training needs on top of the build (tools/setup.sh):
# Debian's torch and numpy on the OpenMP OpenBLAS (the generic BLAS is far
# slower and the pthread OpenBLAS fights torch's own thread pool), flite, and
# festival with the voices of synth.py --festival-share.
# Kept apart from tools/setup.sh so that CI does not install torch.
set -euo pipefail
packages=(python3-numpy python3-torch libopenblas0-openmp espeak-ng flite festival festvox-kallpc16k
          festvox-kdlpc16k festvox-ca-ona-hts festvox-czech-dita festvox-suopuhe-mv festvox-suopuhe-lj
          festvox-italp16k festvox-itapc16k)
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if ((${#missing[@]})); then
    sudo_cmd=()
    [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
    "${sudo_cmd[@]}" apt-get update -q
    DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
