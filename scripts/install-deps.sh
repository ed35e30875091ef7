#!/usr/bin/env bash
# Installs the Debian 12 packages the library builds against, the
# independent tools its tests use to judge output (and the CMap files of
# poppler-data the font tests read), and clang with libFuzzer
# for the fuzz targets (scripts/fuzz.sh), and the token, NSS, clock and
# PDFBox tools the signature and certificate-security tests use (and the
# system's root certificates, the README's trust for a public time-stamp
# authority).
set -euo pipefail
SUDO=""
if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential g++ cmake ninja-build pkg-config \
  libgtest-dev googletest \
  libssl-dev libcurl4-openssl-dev zlib1g-dev libexpat1-dev \
  libjpeg62-turbo-dev libopenjp2-7-dev libicu-dev \
  qpdf poppler-utils poppler-data mupdf-tools libxml2-utils openssl ca-certificates libtiff-tools libopenjp2-tools \
  python3 tzdata locales python3-fonttools libgs10-common icc-profiles-free ghostscript \
  softhsm2 opensc libnss3-tools faketime libpdfbox2-java default-jre-headless \
  clang-14 libfuzzer-14-dev libclang-rt-14-dev >/dev/null
# The crypto provider PDFBox's public-key security handler needs (the
# certificate-security tests open their output with PDFBox's Decrypt).
$SUDO apt-get install -y -qq --no-install-recommends \
  libbcprov-java libbcpkix-java libbcutil-java >/dev/null
