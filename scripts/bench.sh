#!/usr/bin/env bash
# Benchmark of whole-document rewrites: every file of the corpus folder
# large/, and a 60 MB file of uncompressed images made by make-bigimage.py,
# is written by the example host (zorv_copy) as a plain copy, with object
# streams, with AES-256 encryption, with optimize=all and linearized.  Beside
# each run qpdf and mutool do the same job as far as they can (qpdf has no
# duplicate merging: its optimize row is a plain copy; mutool has no object
# streams: its objstm row is a plain clean; both linearize).
#
# Every time flag is computed from processor time (user + system seconds of
# GNU time -v, of the library's run and of the peers' runs alike): the
# processor time a job takes barely depends on how busy the machine is,
# while its wall-clock time grows with the load.  The wall-clock time is
# printed beside it for information only.
#
# Each corpus row prints the wall time, the processor time, peak memory and
# output size, the processor times of qpdf and mutool, the processor-time
# ratio against the reference of the mode (qpdf, or mutool clean -gggg for
# optimize) and the memory ratios against both tools.  The memory check
# flags a row ("MEM") where the library uses more than qpdf or more than
# twice what mutool uses, or where the image file takes 24 MB or more to
# copy; the time check flags a row ("SLOW") whose processor-time ratio is
# above the aim of its mode (1, or 0.5 for linearize: at least twice as
# fast as qpdf --linearize).  Flags are reported, not failures.  Then come
# the peak memory rows of one large object read and written whole
# (make-bigobjects.py, 13 MB): one object stream of many objects copied
# plainly, with object streams written, optimized, and copied with every
# block below 16 MB taken from the C library's heap rather than mapped on
# its own (an mmap threshold of 16 MB, where glibc puts a process that
# freed a mapped block of that size), and a content stream of drawing
# operators, Flate-compressed and uncompressed, copied plainly: each row
# prints the peak memory and its ratio to the object's size, flagged "MEM"
# where the peak passes that size by more than bigobjslack MB.  Last come
# the rows of a page query over a page of many annotations (make-annots.py,
# asked through the example host zorv_krux), flagged "SLOW" above a bound
# of processor seconds; the rows of questions whose work grows with the
# input, each asked at two or three sizes (make-resources.py,
# make-annots.py, make-pages.py), a question about every element asked in
# forward and in backward order: the processor time of each size and its
# ratio to the size before, flagged "SLOW" where doubling the input more
# than triples the processor time (a cost that grows with the square of the
# input quadruples it; sizes further apart are held to the same exponent);
# the questions are the elements of a page's /Annots array and of its font
# dictionary, the pages of a flat page tree of 100,000 to 400,000 pages
# (also with junk before each kid), the page count and the pages (backward)
# of such a tree with a page written in place before each kid, the count and
# the entries of a page of as many entries,
# and the destination pages of bookmarks over a page tree that is a chain
# of 1,000 nodes holding 2,000 and 40,000 pages, or a chain of 250 to
# 1,000 nodes, the last element of one array of 3,000,000 and of
# 12,000,000 numbers, every key of a dictionary of 8,000 and of 16,000
# keys asked by name in a shuffled order, plainly and with every key holding
# a NUL byte among nested dictionaries whose last key has no value, and the
# same for 32,000 and 64,000 keys whose names a fixed hash would send to one
# run of the name index's slots (make-containers.py, which writes these
# questions itself: the row's question is "-"); and the rows of
# stores of many entries (make-stores.py):
# copies of documents whose metadata packet, Info dictionary or one plain
# dictionary holds N entries, forced repairs of a file of N unterminated
# objects and of one of N streams whose /Length stands in the object after
# them, a copy and a forced repair of a file of N streams without end, the
# same of a file without table whose N streams without end have a comment
# before their keyword, the same of a file without table whose N streams
# hold a near miss of endstream and the start of what looks like a later
# stream before their own end (and one stream N such pairs), a forced repair (an open and one question,
# zorv_krux) of a file of N objects numbered far above what its size
# suggests, the same of N such objects whose numbers a fixed hash would
# send to one run of slots, a copy and a forced repair of a file without
# table whose N objects are each followed by a string left open, the page
# count of N pages whose dictionaries each hold a string left open before
# their endobj (with a correct table, and without one),
# signatures (zorv_sign, update mode, CAdES) of inputs whose
# security store holds N entries, and a copy of a page tree of N Pages
# nodes written in place, each inside the one above, over a page in place
# holding an array of 100 N numbers (make-pages.py --nested: the depth and
# the bytes below each level grow together) and the /Count of every object
# number of that file asked in one zorv_krux call (the numbers the reader
# makes for the nodes included), the page count and the last page of a
# flat tree of N pages each with a page written in place before it
# (make-pages.py --inplace: every page in place gets a number of its own,
# one at a time), the peak memory (the mem column) of tables indexed by
# object number whose size grows one number at a time: a forced repair of
# three pages numbered N and up whose content streams without end are
# numbered 2N and up (make-stores.py --kind risingnumbers: the rebuild
# finds the numbers rising far apart), a copy and the page count with the
# last page of a file of three pages written in place beside N objects of
# their own (make-pages.py --objects: each made number lies past a table
# of N entries), and the page count of N pages with a page written in
# place before every fifth kid (--inplace-every 5), and copies of N small
# objects laid out rising, in 9 and in 33 interleaved number series and in a shuffled order
# (make-stores.py --kind series, shuffled), each size twice the one before,
# flagged
# "GROWTH" where the processor time grows more than threefold over the row
# before; a copy of objects in series is also flagged "SLOW" where it takes
# more than 1.15 times the processor time of the rising layout of the same
# size (its ratio is printed beside it, and beside the shuffled copy, whose
# reads jump through the file and cost more whatever finds their bounds).
#
#     scripts/bench.sh [build-dir] [corpus-dir] [file-pattern]
#
# The build directory must hold zorv_copy, zorv_krux and zorv_sign (cmake --build <dir>
# --target zorv_copy zorv_krux zorv_sign); the corpus defaults to ../shared/corpus next to the sources;
# the pattern (a shell glob on the file name, default *) selects files.
# BENCH_RUNS=n runs every command n times and reports the medians (default 1).
set -uo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$src/build}
corpus=${2:-$src/../shared/corpus}
pattern=${3:-*}
runs=${BENCH_RUNS:-1}
copy=$build/zorv_copy

for tool in /usr/bin/time qpdf mutool python3; do
    if ! command -v "$tool" >/dev/null; then
        echo "bench.sh: $tool not found (scripts/install-deps.sh installs it)" >&2
        exit 2
    fi
done
if [ ! -x "$copy" ]; then
    echo "bench.sh: $copy not found; build the zorv_copy target first" >&2
    exit 2
fi
if [ ! -d "$corpus/large" ]; then
    echo "bench.sh: corpus folder $corpus/large not found" >&2
    exit 2
fi

work=$(mktemp -d /tmp/zorv_bench_XXXXXX)
trap 'rm -rf "$work"' EXIT

# The image file lives in the temporary folder only.
mkdir -p "$work/gen"
bigimage=$work/gen/gen__bigimage-60p.pdf
if ! python3 "$src/scripts/make-bigimage.py" "$bigimage"; then
    echo "bench.sh: could not make $bigimage" >&2
    exit 2
fi

# measure <command...>: runs the command $runs times under GNU time; sets
# secs, cpu (user and system seconds) and kb (medians) and rc (of the last
# run).
measure() {
    local log=$work/time.log i t=() c=() k=()
    for ((i = 0; i < runs; i++)); do
        /usr/bin/time -v -o "$log" "$@" >/dev/null 2>"$work/stderr.log"
        rc=$?
        t+=("$(awk -F': ' '/Elapsed \(wall clock\)/ {
            n = split($2, p, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + p[i]; print s }' "$log")")
        c+=("$(awk -F': ' '/User time|System time/ {s += $2} END {print s + 0}' "$log")")
        k+=("$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log")")
    done
    secs=$(printf '%s\n' "${t[@]}" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)] + 0}')
    cpu=$(printf '%s\n' "${c[@]}" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)] + 0}')
    kb=$(printf '%s\n' "${k[@]}" | sort -g | awk '{v[NR] = $1} END {print v[int((NR + 1) / 2)] + 0}')
}

ratio() {
    awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.2f", a / b; else printf "-" }'
}

mb() {
    awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'
}

# The library's five modes: label, create options, qpdf arguments (the AES
# row builds its own), mutool arguments, the reference of the time ratio and
# the highest time ratio aimed at.
modes=(
    "copy||||qpdf|1"
    "objstm|objectstreams=all|--object-streams=generate||qpdf|1"
    "aes256|masterpassword=owner encryption=algo11||-E aes-256 -O owner|qpdf|1"
    "optimize|optimize={all}||-gggg|mutool|1"
    "linearize|linearize=true|--linearize|-l|qpdf|0.5"
)
# Peak memory of the image file's plain copy stays below this (KB).
bigcopylimit=$((24 * 1024))

printf '%-36s %-9s %7s %7s %7s %9s  %7s %7s  %7s %7s  %6s %6s %6s\n' \
    file mode "time s" "cpu s" "mem MB" size "qpdf cpu" "qpdf MB" "mut cpu" "mut MB" c-rat m/qpdf m/mut
failures=0 memflags=0 slowflags=0
for in in "$corpus"/large/*.pdf "$bigimage"; do
    name=$(basename "$in")
    # shellcheck disable=SC2053
    [[ $name == $pattern ]] || continue
    # encrypted files are opened with the owner password of the manifest
    pw=$(awk -F'\t' -v p="large/$name" '$1 == p { print $6 }' "$corpus/MANIFEST.tsv" 2>/dev/null |
        tr -d '\r' | sed -n 's/.*owner=\([^ ]*\).*/\1/p')
    openopts="" qpw=() mpw=()
    if [ -n "$pw" ]; then
        openopts="password={$pw}" qpw=(--password="$pw") mpw=(-p "$pw")
    fi
    for row in "${modes[@]}"; do
        IFS='|' read -r label opts qargs margs tref taim <<<"$row"
        out=$work/zorv.pdf
        rm -f "$out"
        measure "$copy" "$in" "$out" "$opts" "$openopts"
        zs=$secs zc=$cpu zk=$kb zrc=$rc
        zsize=$(stat -c %s "$out" 2>/dev/null || echo 0)
        zerr=$(head -c 120 "$work/stderr.log" | tr '\n' ' ')

        ref=$work/ref.pdf
        rm -f "$ref"
        # qpdf --encrypt takes the empty user password as an empty argument.
        if [ "$label" = aes256 ]; then
            measure qpdf "${qpw[@]}" --encrypt "" owner 256 -- "$in" "$ref"
        else
            # shellcheck disable=SC2086
            measure qpdf "${qpw[@]}" $qargs "$in" "$ref"
        fi
        qc=$cpu qk=$kb
        rm -f "$ref"
        # shellcheck disable=SC2086
        measure mutool clean "${mpw[@]}" $margs "$in" "$ref"
        mc=$cpu mk=$kb

        [ "$tref" = qpdf ] && refc=$qc || refc=$mc
        status=""
        if [ "$zrc" != 0 ]; then
            status="  (zorv_copy failed: $zerr)"
            failures=$((failures + 1))
        else
            if [ "$zk" -gt "$qk" ] || [ "$zk" -gt $((2 * mk)) ] ||
                { [ "$in" = "$bigimage" ] && [ "$label" = copy ] && [ "$zk" -ge "$bigcopylimit" ]; }; then
                status="  MEM"
                memflags=$((memflags + 1))
            fi
            if awk -v a="$zc" -v b="$refc" -v m="$taim" 'BEGIN { exit !(b > 0 && a / b > m) }'; then
                status="$status  SLOW"
                slowflags=$((slowflags + 1))
            fi
        fi
        printf '%-36s %-9s %7.2f %7.2f %7s %9s  %7.2f %7s  %7.2f %7s  %6s %6s %6s%s\n' \
            "${name:0:36}" "$label" "$zs" "$zc" "$(mb "$zk")" "$zsize" "$qc" "$(mb "$qk")" \
            "$mc" "$(mb "$mk")" "$(ratio "$zc" "$refc")" "$(ratio "$zk" "$qk")" \
            "$(ratio "$zk" "$mk")" "$status"
    done
done

# One large object read and written whole: its buffers may hold the object
# once, not twice or a growth step beyond it.  Each row: label, kind of
# make-bigobjects.py, create options, environment (GLIBC_TUNABLES settings).
bigobjmb=13
bigobjslack=16
bigobjrows=(
    "objstm copy|objstm||"
    "objstm objectstreams=all|objstm|objectstreams=all|"
    "objstm optimize|objstm|optimize={all}|"
    "objstm copy, heap blocks|objstm||glibc.malloc.mmap_threshold=16777216"
    "flate content copy|flate||"
    "raw content copy|raw||"
)
printf '\n%-36s %-28s %7s %7s %7s %6s\n' file "job (${bigobjmb} MB object)" "time s" "cpu s" "mem MB" "/size"
for row in "${bigobjrows[@]}"; do
    IFS='|' read -r label kind opts tunables <<<"$row"
    name=gen__bigobj-$kind.pdf
    # shellcheck disable=SC2053
    [[ $name == $pattern ]] || continue
    f=$work/gen/$name
    if [ ! -f "$f" ] && ! python3 "$src/scripts/make-bigobjects.py" "$f" --kind "$kind" --mbytes "$bigobjmb"; then
        echo "bench.sh: could not make $f" >&2
        failures=$((failures + 1))
        continue
    fi
    out=$work/zorv.pdf
    rm -f "$out"
    if [ -n "$tunables" ]; then
        GLIBC_TUNABLES=$tunables measure "$copy" "$f" "$out" "$opts"
    else
        measure "$copy" "$f" "$out" "$opts"
    fi
    status=""
    if [ "$rc" != 0 ]; then
        status="  (zorv_copy failed: $(head -c 120 "$work/stderr.log" | tr '\n' ' '))"
        failures=$((failures + 1))
    elif [ "$kb" -gt $(((bigobjmb + bigobjslack) * 1024)) ]; then
        status="  MEM"
        memflags=$((memflags + 1))
    fi
    printf '%-36s %-28s %7.2f %7.2f %7s %6s%s\n' "$name" "$label" "$secs" "$cpu" "$(mb "$kb")" \
        "$(ratio "$kb" $((bigobjmb * 1024)))" "$status"
done
rm -f "$work"/gen/gen__bigobj-*.pdf

# Page queries that look at every annotation: a page of N link annotations
# (make-annots.py) is asked whether it uses any transparency, beside its
# width as the cost of opening the file and finding the page.  A row whose
# answer takes more than annotlimit seconds of processor time is flagged
# ("SLOW"): a walk
# that finds annotation i by skipping the i before it grows fourfold with
# each doubling of N (minutes at 32768).
krux=$build/zorv_krux
annotlimit=2
if [ -x "$krux" ]; then
    printf '\n%-36s %-30s %7s %7s %7s\n' file query "time s" "cpu s" "mem MB"
    for n in 8000 32768; do
        name=gen__annots-$n.pdf
        # shellcheck disable=SC2053
        [[ $name == $pattern ]] || continue
        f=$work/gen/$name
        if ! python3 "$src/scripts/make-annots.py" "$f" --annots "$n"; then
            echo "bench.sh: could not make $f" >&2
            failures=$((failures + 1))
            continue
        fi
        for path in "pages[0]/usesanytransparency" "pages[0]/width"; do
            measure "$krux" "$f" "$path"
            status=""
            if [ "$rc" != 0 ]; then
                status="  (zorv_krux failed: $(head -c 120 "$work/stderr.log" | tr '\n' ' '))"
                failures=$((failures + 1))
            elif awk -v a="$cpu" -v m="$annotlimit" 'BEGIN { exit !(a > m) }'; then
                status="  SLOW"
                slowflags=$((slowflags + 1))
            fi
            printf '%-36s %-30s %7.2f %7.2f %7s%s\n' "$name" "$path" "$secs" "$cpu" "$(mb "$kb")" "$status"
        done
    done
else
    echo "bench.sh: $krux not found, annotation rows skipped (build the zorv_krux target)" >&2
fi

# Questions whose cost must grow with the input, not with its square: the
# transparency walk over resource dictionaries of N entries, a host asking
# every annotation of a page, every entry of its font dictionary or every
# page of a flat page tree in turn (forward, and backward from the last),
# the destination pages of 1,000 bookmarks over N pages in a page tree that
# is a chain of 1,000 Pages nodes, and of one bookmark over a chain of N
# nodes of 40 pages each, the page's resource list of N fonts or images,
# and N draws of a form without /Resources, every page of a flat tree whose
# /Kids holds junk before each kid, the page count of one whose /Kids holds
# a page written in place before each kid and its first N pages backward
# (every other one such a page), and the count and the entries of a page
# of N entries, and the open of a flat tree of N pages with a content
# stream each with one page's width (its memory column is that open's
# peak).  Each row: label, generator
# (make-resources.py kind, annots, or make-pages.py: pages a flat tree,
# contentpages one whose pages have a content stream each,
# junkpages one with junk among its kids, inplacepages one with pages in
# place among its kids, entries one page of N entries,
# bookmarks the chain of 1,000 nodes, depth the chain of N nodes, or
# make-containers.py: array, dict), sizes,
# question (a question with %d is asked for every i below N, or below the
# 1,000 bookmarks, in its place, in forward order or, where the row's last
# field says backward, from the last down; the paths go to zorv_krux in a
# file, as more of them than a command line holds).
growrows=(
    "transparency, N images|images|8000 16000 32000|pages[0]/usesanytransparency"
    "transparency, N graphics states|gstates|8000 16000 32000|pages[0]/usesanytransparency"
    "transparency, N fonts|fonts|8000 16000 32000|pages[0]/usesanytransparency"
    "annots[i]/Subtype for i < N|annots|8000 16000 32000|pages[0]/annots[%d]/Subtype"
    "annots[i]/Subtype, backward|annots|8000 16000 32000|pages[0]/annots[%d]/Subtype|backward"
    "Annots[i]/Subtype (PDF path) for i < N|annots|8000 16000 32000|pages[0]/Annots[%d]/Subtype"
    "Annots[i]/Subtype (PDF path), backward|annots|8000 16000 32000|pages[0]/Annots[%d]/Subtype|backward"
    "Font[i].key (PDF path) for i < N|fonts|8000 16000 32000|pages[0]/Resources/Font[%d].key"
    "Font[i].key (PDF path), backward|fonts|8000 16000 32000|pages[0]/Resources/Font[%d].key|backward"
    "pages[i]/width, flat tree of N pages|pages|100000 200000 400000|pages[%d]/width"
    "open and pages[1000]/width, N pages with contents|contentpages|200000 400000|pages[1000]/width"
    "pages[i]/width, flat tree, backward|pages|100000 200000 400000|pages[%d]/width|backward"
    "pages[i]/width, junk before each of N kids|junkpages|100000 200000 400000|pages[%d]/width"
    "length:pages, a page in place before each of N kids|inplacepages|100000 200000 400000|length:pages"
    "pages[i]/width, a page in place before each kid, backward|inplacepages|100000 200000 400000|pages[%d]/width|backward"
    "length:pages[0], a page of N entries|entries|100000 200000 400000|length:pages[0]"
    "pages[0][i].key, a page of N entries|entries|100000 200000 400000|pages[0][%d].key"
    "bookmarks[0]/destpage, N pages, chain|bookmarks|2000 40000|bookmarks[0]/destpage"
    "bookmarks[i]/destpage, i < 1,000, chain|bookmarks|2000 40000|bookmarks[%d]/destpage"
    "bookmarks[i]/destpage, chain, backward|bookmarks|2000 40000|bookmarks[%d]/destpage|backward"
    "bookmarks[0]/destpage, chain of N nodes|depth|250 500 1000|bookmarks[0]/destpage"
    "page fonts, N fonts|fonts|16000 32000 64000|length:pages[0]/fonts"
    "page fonts, N Type0 sharing a long /W|type0|500 1000 2000|length:pages[0]/fonts"
    "page images, N images|images|16000 32000 64000|length:pages[0]/images"
    "N draws of a form without /Resources|formdo|16000 32000 64000|length:pages[0]/extgstates"
    "last element of an array of N numbers|array|3000000 12000000|-"
    "every key of an N-key dict by name|dict|8000 16000|-"
    "every key of N colliding names by name|collidingdict|32000 64000|-"
    "every #00 key of a damaged dict by name|damaged|8000 16000|-"
)
# A doubling whose processor time grows more than this is flagged;
# processor times below growfloor seconds are too short to judge.
growlimit=3
growfloor=0.3
if [ -x "$krux" ]; then
    printf '\n%-40s %-34s %8s %7s %7s %7s %6s\n' question file N "time s" "cpu s" "mem MB" ratio
    for row in "${growrows[@]}"; do
        IFS='|' read -r label kind sizes path order <<<"$row"
        prev="" prevn=""
        for n in $sizes; do
            name=gen__$kind-$n.pdf
            # shellcheck disable=SC2053
            [[ $name == $pattern ]] || continue
            f=$work/gen/$name
            if [ "$kind" = annots ]; then
                python3 "$src/scripts/make-annots.py" "$f" --annots "$n"
            elif [ "$kind" = pages ]; then
                python3 "$src/scripts/make-pages.py" "$f" --pages "$n"
            elif [ "$kind" = contentpages ]; then
                python3 "$src/scripts/make-pages.py" "$f" --pages "$n" --contents
            elif [ "$kind" = junkpages ]; then
                python3 "$src/scripts/make-pages.py" "$f" --pages "$n" --junk
            elif [ "$kind" = inplacepages ]; then
                python3 "$src/scripts/make-pages.py" "$f" --pages "$n" --inplace
            elif [ "$kind" = entries ]; then
                python3 "$src/scripts/make-pages.py" "$f" --pages 1 --entries "$n"
            elif [ "$kind" = bookmarks ]; then
                python3 "$src/scripts/make-pages.py" "$f" --pages "$n" --chain 1000 --bookmarks 1000
            elif [ "$kind" = depth ]; then
                python3 "$src/scripts/make-pages.py" "$f" --pages $((40 * n)) --chain "$n" --bookmarks 1000
            elif [ "$kind" = array ] || [ "$kind" = dict ] || [ "$kind" = collidingdict ] || [ "$kind" = damaged ]; then
                python3 "$src/scripts/make-containers.py" "$f" --kind "$kind" --count "$n" --paths "$work/paths.txt"
            else
                python3 "$src/scripts/make-resources.py" "$f" --kind "$kind" --count "$n"
            fi || {
                echo "bench.sh: could not make $f" >&2
                failures=$((failures + 1))
                continue
            }
            items=$n
            [ "$kind" = bookmarks ] && items=1000
            if [ "$path" = - ]; then
                : # the generator wrote the questions
            elif [[ $path == *%d* ]]; then
                if [ "$order" = backward ]; then
                    seq $((items - 1)) -1 0
                else
                    seq 0 $((items - 1))
                fi | awk -v f="$path" '{ printf f "\n", $1 }' >"$work/paths.txt"
            else
                printf '%s\n' "$path" >"$work/paths.txt"
            fi
            measure "$krux" -f "$work/paths.txt" "$f"
            status="" r="-"
            [ -n "$prev" ] && r=$(ratio "$cpu" "$prev")
            # doubling N may at most triple the time: N times k may take
            # growlimit to the power log2(k)
            if [ "$rc" != 0 ]; then
                status="  (zorv_krux failed: $(head -c 120 "$work/stderr.log" | tr '\n' ' '))"
                failures=$((failures + 1))
            elif [ -n "$prev" ] && awk -v a="$cpu" -v b="$prev" -v m="$growlimit" -v f="$growfloor" \
                -v k="$n" -v pk="$prevn" 'BEGIN { exit !(a > f && (b <= 0 || a / b > m ^ (log(k / pk) / log(2)))) }'; then
                status="  SLOW"
                slowflags=$((slowflags + 1))
            fi
            printf '%-40s %-34s %8d %7.2f %7.2f %7s %6s%s\n' "$label" "$name" "$n" "$secs" "$cpu" "$(mb "$kb")" \
                "$r" "$status"
            prev=$cpu prevn=$n
            rm -f "$f"
        done
    done
else
    echo "bench.sh: $krux not found, rows of growing questions skipped (build the zorv_krux target)" >&2
fi


# Stores of many entries: each row's job on a file of N entries, N doubling
# from row to row.  The copies use zorv_copy (the repair row opens its file
# with repair=force, so that the whole file is scanned); the signatures zorv_sign with
# a PKCS#12 file made by the openssl tool in the temporary folder, whose
# signer a root issued: the root goes into the store, so that the store's
# arrays are written again.  A row whose processor time is more than
# growthlimit times that of the row before (and at least half a second) is
# flagged "GROWTH".
growthlimit=3
sign=$build/zorv_sign
p12=""
if [ -x "$sign" ] && command -v openssl >/dev/null; then
    p12=$work/gen/store-signer.p12
    g=$work/gen/store
    printf 'bench\n' >"$g.pwd"
    if ! openssl req -x509 -newkey rsa:2048 -nodes -keyout "$g-root.key" -out "$g-root.pem" -days 30 \
        -subj "/CN=Store Bench Root" -addext basicConstraints=critical,CA:TRUE \
        -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1 ||
        ! openssl req -new -newkey rsa:2048 -nodes -keyout "$g-signer.key" -out "$g-signer.csr" \
            -subj "/CN=Store Bench Signer" >/dev/null 2>&1 ||
        ! openssl x509 -req -in "$g-signer.csr" -CA "$g-root.pem" -CAkey "$g-root.key" -set_serial 2 \
            -days 30 -out "$g-signer.pem" >/dev/null 2>&1 ||
        ! openssl pkcs12 -export -inkey "$g-signer.key" -in "$g-signer.pem" -certfile "$g-root.pem" \
            -out "$p12" -passout file:"$g.pwd" >/dev/null 2>&1; then
        echo "bench.sh: could not make a PKCS#12 file, security-store rows skipped" >&2
        p12=""
    fi
else
    echo "bench.sh: zorv_sign or openssl not found, security-store rows skipped (build the zorv_sign target)" >&2
fi
printf '\n%-36s %-9s %7s %7s %7s %7s\n' file job "time s" "cpu s" "mem MB" growth
storerows=(
    "xmp|copy|5000 10000 20000"
    "info|copy|10000 20000 40000"
    "dict|copy|100000 200000 400000"
    "unterminated|repair|100000 200000 400000"
    "lengthafter|repair|50000 100000 200000"
    "streamsnoend|copy|25000 50000 100000"
    "streamsnoend|repair|25000 50000 100000"
    "commentstreams|copy|4000 8000"
    "commentstreams|repair|4000 8000"
    "nearmiss|copy|4000 8000"
    "nearmiss|repair|4000 8000"
    "highnumbers|open|100000 200000 400000"
    "collidingnumbers|open|50000 100000"
    "unclosedstrings|copy|8000 16000"
    "unclosedstrings|open|8000 16000"
    "unclosedpages|count|2000 4000"
    "unclosedpagesnotable|count|2000 4000"
    "dss|sign|10000 20000 40000"
    "nestedkids|copy|250 500"
    "nestedkids|objects|500 1000"
    "inplacekids|lastpage|2500 5000 10000"
    "risingnumbers|repair|100000 200000 400000"
    "inplaceamong|copy|500000 1000000 2000000"
    "inplaceamong|sixpages|1000000 2000000"
    "inplacefifth|count|100000 200000 400000"
    "series1|copy|200000 400000 800000"
    "series9|copy|200000 400000 800000"
    "series33|copy|200000 400000 800000"
    "shuffled|copy|200000 400000 800000"
)
# processor time of the rising layout (series1) by size, and the most a
# layout of the same objects may take over it
declare -A risingcpu
layoutlimit=1.15
for row in "${storerows[@]}"; do
    IFS='|' read -r kind job sizes <<<"$row"
    [ "$job" = sign ] && [ -z "$p12" ] && continue
    prevcpu=""
    for n in $sizes; do
        name=gen__$kind-$n.pdf
        # shellcheck disable=SC2053
        [[ $name == $pattern ]] || continue
        f=$work/gen/$name
        if [ "$kind" = nestedkids ]; then
            python3 "$src/scripts/make-pages.py" "$f" --nested "$n"
        elif [ "$kind" = inplacekids ]; then
            python3 "$src/scripts/make-pages.py" "$f" --pages "$n" --inplace
        elif [ "$kind" = inplaceamong ]; then
            python3 "$src/scripts/make-pages.py" "$f" --pages 3 --inplace --objects "$n"
        elif [ "$kind" = inplacefifth ]; then
            python3 "$src/scripts/make-pages.py" "$f" --pages "$n" --inplace-every 5
        elif [[ $kind == series* ]]; then
            python3 "$src/scripts/make-stores.py" "$f" --kind series --series "${kind#series}" --count "$n"
        else
            python3 "$src/scripts/make-stores.py" "$f" --kind "$kind" --count "$n"
        fi
        if [ $? != 0 ]; then
            echo "bench.sh: could not make $f" >&2
            failures=$((failures + 1))
            continue
        fi
        out=$work/zorv.pdf
        rm -f "$out"
        if [ "$job" = sign ]; then
            measure "$sign" -p12 "$p12" -passwordfile "$work/gen/store.pwd" "$f" "$out"
        elif [ "$job" = repair ]; then
            measure "$copy" "$f" "$out" "" "repair=force"
        elif [ "$job" = open ]; then
            measure "$krux" -o "repair=force" "$f" "length:pages"
        elif [ "$job" = objects ]; then
            # /Count of every object number, the numbers the reader makes
            # for the nodes in place (above the file's two) included
            seq 1 $((n + 3)) | sed 's|.*|objects[&]/Count|' >"$work/gen/objects.txt"
            measure "$krux" -f "$work/gen/objects.txt" "$f"
        elif [ "$job" = lastpage ]; then
            # every other page written in place, each given a number of
            # its own as the walk reaches it: 2n pages, the last one asked
            measure "$krux" "$f" "length:pages" "pages[$((2 * n - 1))]/width"
        elif [ "$job" = sixpages ]; then
            # the six pages, three of them in place: the count and the last
            measure "$krux" "$f" "length:pages" "pages[5]/width"
        elif [ "$job" = count ]; then
            # the open, whose page walk reads every page, as the file asks
            # (the copy refuses such pages with their error)
            measure "$krux" "$f" "length:pages"
        else
            measure "$copy" "$f" "$out" ""
        fi
        status="" growth="-"
        if [ "$rc" != 0 ]; then
            status="  ($(case $job in sign) echo zorv_sign ;; open | count | objects | lastpage | sixpages) echo zorv_krux ;; *) echo zorv_copy ;; esac) failed: $(head -c 120 "$work/stderr.log" | tr '\n' ' '))"
            failures=$((failures + 1))
        elif [ -n "$prevcpu" ]; then
            growth=$(ratio "$cpu" "$prevcpu")
            if awk -v a="$cpu" -v b="$prevcpu" -v m="$growthlimit" 'BEGIN { exit !(a >= 0.5 && b > 0 && a / b > m) }'; then
                status="  GROWTH"
                slowflags=$((slowflags + 1))
            fi
        fi
        if [ "$rc" = 0 ] && [ "$kind" = series1 ]; then
            risingcpu[$n]=$cpu
        elif [ "$rc" = 0 ] && [[ $kind == series* || $kind == shuffled ]] && [ -n "${risingcpu[$n]:-}" ]; then
            status="$status  vs rising $(ratio "$cpu" "${risingcpu[$n]}")"
            if [ "$kind" != shuffled ] &&
                awk -v a="$cpu" -v b="${risingcpu[$n]}" -v m="$layoutlimit" 'BEGIN { exit !(a >= 0.5 && b > 0 && a / b > m) }'; then
                status="$status SLOW"
                slowflags=$((slowflags + 1))
            fi
        fi
        [ "$rc" = 0 ] && prevcpu=$cpu
        printf '%-36s %-9s %7.2f %7.2f %7s %7s%s\n' "$name" "$job" "$secs" "$cpu" "$(mb "$kb")" "$growth" "$status"
        rm -f "$f"
    done
done

echo "rows over the memory aim (MEM): $memflags; over the time aim (SLOW, GROWTH): $slowflags; failed runs: $failures"
exit $((failures > 0))
