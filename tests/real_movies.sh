#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes a set of small real movies with ffmpeg, GStreamer, heif-enc and
# avifenc (one per codec family and muxer option they reach), and checks
# atomtrace's modern mode on them: every movie walks with status 0, and each
# of a dozen cut copies of it ends with status 1 and one message as its last
# line. A cut on a top-level atom boundary leaves every atom whole: its copy
# walks with status 0, unless its chunk offsets or item extents point past
# the cut, or it holds an "mdat" and no index, which then end it.
# With --strict, a movie whose trace marks no atom unknown walks the same,
# and any other ends at its first unknown atom with "UNKNOWN atom type".
#
#   tests/real_movies.sh make DIR       makes the movies into DIR
#   tests/real_movies.sh seeds DIR      makes them into DIR with at most 256
#                                       bytes in each top-level "mdat", as
#                                       small seeds for a fuzzer
#   tests/real_movies.sh check BINARY   makes them in a temporary folder and
#                                       checks BINARY --modern on them
#
# A movie whose tool, encoder or muxer is missing is skipped with the reason.
# Without ffmpeg, check exits 77, which CTest reports as a skip.
set -euo pipefail

usage() {
  echo "usage: tests/real_movies.sh make DIR | seeds DIR | check BINARY" >&2
  exit 2
}
[ $# -eq 2 ] || usage
command=$1

# Each source is one second long and small: a few frames of 128x72 test
# picture, a 48 kHz tone. Several frames make several chunks and, in the
# fragmented movies, several fragments.
video=(-f lavfi -i testsrc2=size=128x72:rate=10:duration=1)
audio=(-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1)
quiet=(-hide_banner -nostdin -loglevel error -y -fflags +bitexact)

have_ffmpeg=0
command -v ffmpeg >/dev/null && have_ffmpeg=1
have_gst=0
command -v gst-launch-1.0 >/dev/null && command -v gst-inspect-1.0 >/dev/null && have_gst=1
if ((have_ffmpeg)); then
  ffmpeg_encoders=$(ffmpeg -hide_banner -encoders 2>/dev/null)
  ffmpeg_muxers=$(ffmpeg -hide_banner -muxers 2>/dev/null)
fi

made=0 skipped=0 failed=0
out='' logs=''

skip() {
  echo "skip $1: $2"
  skipped=$((skipped + 1))
}

# What a movie needs, as words: a tool name (heif-enc, avifenc), an ffmpeg
# encoder (enc:NAME), an ffmpeg muxer (mux:NAME) or a GStreamer element
# (gst:NAME). Prints the first one that is missing.
missing() {
  local need
  for need in "$@"; do
    case $need in
      enc:*) grep -qE "^ [A-Z.]{6} ${need#enc:} " <<<"$ffmpeg_encoders" || { echo "no ffmpeg encoder ${need#enc:}"; return; } ;;
      mux:*) grep -qE "^ +E+ +${need#mux:} " <<<"$ffmpeg_muxers" || { echo "no ffmpeg muxer ${need#mux:}"; return; } ;;
      gst:*) gst-inspect-1.0 "${need#gst:}" >/dev/null 2>&1 || { echo "no GStreamer element ${need#gst:}"; return; } ;;
      *) command -v "$need" >/dev/null || { echo "no $need"; return; } ;;
    esac
  done
}

# movie NAME "NEEDS" COMMAND...: runs COMMAND, in which @ (or a trailing =@)
# stands for the movie's path, unless something it needs is missing. A tool
# that hangs is stopped after a minute.
movie() {
  local name=$1 needs=$2 reason arg
  shift 2
  # shellcheck disable=SC2086 # NEEDS is a list of words
  reason=$(missing $needs)
  if [ -n "$reason" ]; then
    skip "$name" "$reason"
    return
  fi
  local args=()
  for arg in "$@"; do
    case $arg in
      @) args+=("$out/$name") ;;
      *=@) args+=("${arg%@}$out/$name") ;;
      *) args+=("$arg") ;;
    esac
  done
  if timeout 60 "${args[@]}" >"$logs/$name.log" 2>&1 && [ -s "$out/$name" ]; then
    made=$((made + 1))
  else
    echo "FAILED to make $name: ${args[*]}"
    tail -n 5 "$logs/$name.log" | sed 's/^/  /'
    rm -f "$out/$name"
    failed=$((failed + 1))
  fi
}

ff() {
  local name=$1 needs=$2
  shift 2
  movie "$name" "ffmpeg $needs" ffmpeg "${quiet[@]}" "$@"
}

# gst NAME "NEEDS" PIPELINE...: a GStreamer pipeline from its test sources to
# a filesink of the movie.
gst() {
  local name=$1 needs=$2 element
  shift 2
  local elements=()
  for element in $needs; do elements+=("gst:$element"); done
  movie "$name" "gst-launch-1.0 ${elements[*]}" gst-launch-1.0 -q "$@" ! filesink location=@
}

# big_endian WIDTH VALUE: VALUE as WIDTH big-endian bytes.
big_endian() {
  local width=$1 value=$2 i bytes=
  for ((i = width - 1; i >= 0; i--)); do bytes+=$(printf '\\x%02x' $(((value >> (8 * i)) & 255))); done
  printf '%b' "$bytes"
}

# Reads the header of the atom at OFFSET in FILE: sets size (the 32-bit size
# field), type, and, for size 1, size64. Fails where fewer than 8 bytes are
# left.
atom_header() {
  local file=$1 offset=$2 h
  # shellcheck disable=SC2207 # od prints hexadecimal bytes only
  h=($(od -An -v -tx1 -j "$offset" -N 16 "$file"))
  ((${#h[@]} >= 8)) || return 1
  size=$((16#${h[0]}${h[1]}${h[2]}${h[3]}))
  printf -v type '%b' "\\x${h[4]}\\x${h[5]}\\x${h[6]}\\x${h[7]}"
  size64=0
  if ((size == 1 && ${#h[@]} == 16)); then
    size64=$((16#${h[8]}${h[9]}${h[10]}${h[11]}${h[12]}${h[13]}${h[14]}${h[15]}))
  fi
}

# Offset of the first top-level atom of TYPE in FILE, or nothing; with a
# PARENT offset, of the first child of TYPE of the container there.
find_top() {
  local file=$1 want=$2 offset=0 end
  end=$(stat -c %s "$file")
  if [ $# -eq 3 ]; then
    atom_header "$file" "$3"
    offset=$(($3 + 8)) end=$(($3 + size))
  fi
  while ((offset + 8 <= end)); do
    atom_header "$file" "$offset"
    if [ "$type" = "$want" ]; then
      echo "$offset"
      return
    fi
    if ((size == 1)); then size=$size64; fi
    ((size >= 8)) || return 0
    offset=$((offset + size))
  done
}

# A movie with a 64-bit "mdat": ffmpeg writes an 8-byte "free" or "wide"
# atom before the "mdat" of a movie that is not made faststart, so that the
# two headers can become one 16-byte header should the data outgrow 32 bits.
# Doing that to a small movie moves no sample, and no chunk offset changes.
# The sizes in the headers are checked first.
mdat_64_bit() {
  local from=$1 name=$2 placeholder mdat mdat_size
  [ -s "$out/$from" ] || { skip "$name" "no $from to make it from"; return; }
  mdat=$(find_top "$out/$from" mdat)
  if [ -z "$mdat" ] || ((mdat < 8)); then
    skip "$name" "$from has no mdat after another atom"
    return
  fi
  placeholder=$((mdat - 8))
  atom_header "$out/$from" "$placeholder"
  if ((size != 8)) || { [ "$type" != free ] && [ "$type" != wide ]; }; then
    echo "FAILED to make $name: $from has no 8-byte free or wide atom before its mdat"
    failed=$((failed + 1))
    return
  fi
  atom_header "$out/$from" "$mdat"
  mdat_size=$size
  cp "$out/$from" "$out/$name"
  { big_endian 4 1; printf mdat; big_endian 8 $((mdat_size + 8)); } |
    dd of="$out/$name" bs=1 seek="$placeholder" conv=notrunc 2>/dev/null
  made=$((made + 1))
}

# A movie whose last top-level atom, its "mdat", has size 0: it runs to the
# end of the file.
mdat_size_0() {
  local from=$1 name=$2 mdat
  [ -s "$out/$from" ] || { skip "$name" "no $from to make it from"; return; }
  mdat=$(find_top "$out/$from" mdat)
  atom_header "$out/$from" "${mdat:-0}"
  if [ -z "$mdat" ] || ((mdat + size != $(stat -c %s "$out/$from"))); then
    echo "FAILED to make $name: the mdat of $from is not its last atom"
    failed=$((failed + 1))
    return
  fi
  cp "$out/$from" "$out/$name"
  big_endian 4 0 | dd of="$out/$name" bs=1 seek="$mdat" conv=notrunc 2>/dev/null
  made=$((made + 1))
}

# A movie whose "meta" has the QuickTime form, its "hdlr" right after its
# header, as cameras and phones write it: made from one whose moov/udta/meta
# is an ISO full box by dropping the 4 bytes of version and flags. Its moov is
# last, so no chunk offset changes.
quicktime_meta() {
  local from=$1 name=$2 moov udta meta length
  [ -s "$out/$from" ] || { skip "$name" "no $from to make it from"; return; }
  length=$(stat -c %s "$out/$from")
  moov=$(find_top "$out/$from" moov)
  udta='' meta=''
  if [ -n "$moov" ]; then
    atom_header "$out/$from" "$moov"
    ((moov + size == length)) && udta=$(find_top "$out/$from" udta "$moov")
  fi
  [ -n "$udta" ] && meta=$(find_top "$out/$from" meta "$udta")
  if [ -z "$meta" ] || [ "$(od -An -tx1 -j $((meta + 8)) -N 4 "$out/$from" | tr -d ' ')" != 00000000 ]; then
    echo "FAILED to make $name: $from has no ISO moov/udta/meta in a moov that ends the file"
    failed=$((failed + 1))
    return
  fi
  {
    head -c $((meta + 8)) "$out/$from"
    tail -c +$((meta + 13)) "$out/$from"
  } >"$out/$name"
  local at
  for at in "$moov" "$udta" "$meta"; do
    atom_header "$out/$from" "$at"
    big_endian 4 $((size - 4)) | dd of="$out/$name" bs=1 seek="$at" conv=notrunc 2>/dev/null
  done
  made=$((made + 1))
}

make_movies() {
  out=$1
  mkdir -p "$out"
  if ((!have_ffmpeg)); then
    skip "every movie" "no ffmpeg"
    return
  fi
  logs=$(mktemp -d -t atomtrace-movie-logs-XXXXXX)
  local inputs=$logs/inputs
  mkdir "$inputs"

  # Inputs that some movies need: a picture, subtitles, chapters.
  ffmpeg "${quiet[@]}" -f lavfi -i testsrc2=size=128x72 -frames:v 1 "$inputs/picture.png"
  printf '1\n00:00:00,000 --> 00:00:00,500\nHello\n\n2\n00:00:00,500 --> 00:00:01,000\nWorld\n' >"$inputs/subtitles.srt"
  printf ';FFMETADATA1\ntitle=Chapters\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=One\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Two\n' >"$inputs/chapters.txt"
  local x264=(-c:v libx264 -preset ultrafast -g 5)
  local key=00112233445566778899aabbccddeeff kid=a1b2c3d4e5f60718293a4b5c6d7e8f90
  local tags=(-metadata title="Real movie" -metadata artist=atomtrace -metadata comment="made for the tests")

  # Containers and muxer options.
  ff h264_aac.mp4 "enc:libx264 enc:aac" "${video[@]}" "${audio[@]}" "${x264[@]}" -c:a aac @
  ff h264_aac_faststart.mp4 "enc:libx264 enc:aac" "${video[@]}" "${audio[@]}" "${x264[@]}" -c:a aac -movflags +faststart @
  ff h264_aac.mov "enc:libx264 enc:aac" "${video[@]}" "${audio[@]}" "${x264[@]}" -c:a aac @
  ff aac.m4a "enc:aac mux:ipod" "${audio[@]}" -c:a aac -f ipod @
  ff fragmented.mp4 "enc:libx264 enc:aac" "${video[@]}" "${audio[@]}" "${x264[@]}" -c:a aac -movflags +frag_keyframe+empty_moov+default_base_moof @
  ff fragmented_every_frame.mov "enc:libx264" "${video[@]}" "${x264[@]}" -movflags +frag_every_frame+empty_moov @
  ff cmaf.mp4 "enc:libx264 enc:aac" "${video[@]}" "${audio[@]}" "${x264[@]}" -c:a aac -movflags +cmaf+frag_keyframe+empty_moov+default_base_moof+global_sidx @
  ff ismv.ismv "enc:libx264 enc:aac mux:ismv" "${video[@]}" "${audio[@]}" "${x264[@]}" -c:a aac -f ismv @
  ff 3gp.3gp "enc:libx264 enc:aac mux:3gp" "${video[@]}" "${audio[@]}" "${x264[@]}" -c:a aac -ac 1 -f 3gp @
  ff 3g2.3g2 "enc:mpeg4 enc:aac mux:3g2" "${video[@]}" "${audio[@]}" -c:v mpeg4 -c:a aac -ac 1 -f 3g2 @
  ff f4v.f4v "enc:libx264 enc:aac mux:f4v" "${video[@]}" "${audio[@]}" "${x264[@]}" -c:a aac -f f4v @
  ff psp.mp4 "enc:libx264 enc:aac mux:psp" "${video[@]}" "${audio[@]}" "${x264[@]}" -c:a aac -f psp @
  ff rtp_hint.mp4 "enc:libx264" "${video[@]}" "${x264[@]}" -movflags +rtphint @
  ff negative_cts.mp4 "enc:libx264" "${video[@]}" -c:v libx264 -preset fast -g 5 -bf 2 -movflags +negative_cts_offsets @
  ff edit_list_offset.mov "enc:libx264" -itsoffset 0.5 "${video[@]}" "${x264[@]}" @
  ff prft.mp4 "enc:libx264" "${video[@]}" "${x264[@]}" -movflags +frag_keyframe+empty_moov -write_prft wallclock @
  ff two_tracks_of_a_kind.mp4 "enc:libx264 enc:mpeg4" "${video[@]}" "${video[@]}" -map 0 -map 1 -c:v:0 libx264 -preset ultrafast -c:v:1 mpeg4 @

  # DASH: an initialisation segment, a media segment, and the two joined
  # as a player reads them.
  local dash=$logs/dash reason
  mkdir "$dash"
  reason=$(missing enc:libx264 mux:dash)
  # shellcheck disable=SC2016 # $Number$ is the dash muxer's, not the shell's
  if [ -n "$reason" ]; then
    skip "dash_*" "$reason"
  elif ffmpeg "${quiet[@]}" "${video[@]}" "${x264[@]}" -f dash -seg_duration 0.5 \
    -init_seg_name init.mp4 -media_seg_name 'segment-$Number%03d$.m4s' "$dash/manifest.mpd" >"$logs/dash.log" 2>&1; then
    movie dash_init.mp4 "" cp "$dash/init.mp4" @
    movie dash_segment.m4s "" cp "$dash/segment-001.m4s" @
    # shellcheck disable=SC2016 # the arguments are the inner shell's
    movie dash_init_and_segments.mp4 "" sh -c 'cat "$1"/init.mp4 "$1"/segment-*.m4s >"$2"' sh "$dash" @
  else
    echo "FAILED to make dash_*:"
    tail -n 5 "$logs/dash.log" | sed 's/^/  /'
    failed=$((failed + 1))
  fi

  # Tracks of their own kinds, metadata, cover art, encryption.
  ff timed_text.mp4 "enc:libx264 enc:mov_text" "${video[@]}" -i "$inputs/subtitles.srt" "${x264[@]}" -c:s mov_text @
  ff timed_text.mov "enc:libx264 enc:mov_text" "${video[@]}" -i "$inputs/subtitles.srt" "${x264[@]}" -c:s mov_text @
  ff chapters.mp4 "enc:libx264 enc:aac" "${video[@]}" "${audio[@]}" -i "$inputs/chapters.txt" -map 0 -map 1 -map_chapters 2 "${x264[@]}" -c:a aac @
  ff chapters.mov "enc:libx264" "${video[@]}" -i "$inputs/chapters.txt" -map 0 -map_chapters 1 "${x264[@]}" @
  ff chapters.m4a "enc:aac mux:ipod" "${audio[@]}" -i "$inputs/chapters.txt" -map 0 -map_chapters 1 -c:a aac -f ipod @
  ff timecode.mov "enc:libx264" "${video[@]}" "${x264[@]}" -timecode 01:00:00:00 @
  ff timecode.mp4 "enc:libx264" "${video[@]}" "${x264[@]}" -timecode 01:00:00:00 @
  ff metadata_ilst.mp4 "enc:libx264 enc:aac" "${video[@]}" "${audio[@]}" "${x264[@]}" -c:a aac "${tags[@]}" -metadata year=2026 -metadata track=3/9 @
  ff metadata_udta.mov "enc:libx264" "${video[@]}" "${x264[@]}" "${tags[@]}" -metadata location=+48.8577+002.2950/ @
  ff metadata_keys.mov "enc:libx264" "${video[@]}" "${x264[@]}" "${tags[@]}" -metadata com.apple.quicktime.make=atomtrace -movflags use_metadata_tags @
  ff metadata_keys.mp4 "enc:libx264" "${video[@]}" "${x264[@]}" "${tags[@]}" -movflags use_metadata_tags @
  ff cover_art.m4a "enc:aac enc:png mux:ipod" "${audio[@]}" -i "$inputs/picture.png" -map 0 -map 1 -c:a aac -c:v png -disposition:v attached_pic "${tags[@]}" -f ipod @
  ff cover_art.mp4 "enc:libx264 enc:aac enc:mjpeg" "${video[@]}" "${audio[@]}" -i "$inputs/picture.png" -map 0 -map 1 -map 2 "${x264[@]}" -c:a aac -c:v:1 mjpeg -disposition:v:1 attached_pic @
  ff cenc.mp4 "enc:libx264 enc:aac" "${video[@]}" "${audio[@]}" "${x264[@]}" -c:a aac -encryption_scheme cenc-aes-ctr -encryption_key "$key" -encryption_kid "$kid" @
  ff cenc_fragmented.mp4 "enc:libx264 enc:aac" "${video[@]}" "${audio[@]}" "${x264[@]}" -c:a aac -encryption_scheme cenc-aes-ctr -encryption_key "$key" -encryption_kid "$kid" -movflags +frag_keyframe+empty_moov+default_base_moof @

  # Video codecs.
  ff hevc_hev1.mp4 "enc:libx265" "${video[@]}" -c:v libx265 -preset ultrafast -x265-params log-level=none @
  ff hevc_hvc1.mov "enc:libx265" "${video[@]}" -c:v libx265 -preset ultrafast -x265-params log-level=none -tag:v hvc1 @
  ff h264_avc3.mp4 "enc:libx264" "${video[@]}" "${x264[@]}" -tag:v avc3 @
  ff av1.mp4 "enc:libaom-av1" "${video[@]}" -c:v libaom-av1 -cpu-used 8 -usage realtime -frames:v 3 @
  ff av1_svt.mp4 "enc:libsvtav1" "${video[@]}" -c:v libsvtav1 -preset 12 -frames:v 3 @
  ff vp9.mp4 "enc:libvpx-vp9" "${video[@]}" -c:v libvpx-vp9 -deadline realtime -cpu-used 8 @
  ff mpeg4.mp4 "enc:mpeg4" "${video[@]}" -c:v mpeg4 @
  ff prores_hq.mov "enc:prores_ks" "${video[@]}" -c:v prores_ks -profile:v 3 -frames:v 2 @
  ff prores_422.mov "enc:prores" "${video[@]}" -c:v prores -profile:v 2 -frames:v 2 @
  ff prores_4444.mov "enc:prores_ks" "${video[@]}" -c:v prores_ks -profile:v 4 -pix_fmt yuva444p10le -frames:v 2 @
  ff dnxhr.mov "enc:dnxhd" -f lavfi -i testsrc2=size=256x120:rate=10 -c:v dnxhd -profile:v dnxhr_lb -pix_fmt yuv422p -frames:v 2 @
  ff cineform.mov "enc:cfhd" "${video[@]}" -c:v cfhd -frames:v 2 @
  ff mjpeg.mov "enc:mjpeg" "${video[@]}" -c:v mjpeg -frames:v 3 @
  ff png.mov "enc:png" "${video[@]}" -c:v png -frames:v 2 @
  ff v210.mov "enc:v210" "${video[@]}" -c:v v210 -frames:v 2 @
  ff raw_rgb24.mov "enc:rawvideo" "${video[@]}" -c:v rawvideo -pix_fmt rgb24 -frames:v 2 @
  # Paletted video: a QuickTime colour table follows the description's fields.
  ff smc.mov "enc:smc" "${video[@]}" -c:v smc -frames:v 2 @
  ff png_pal8.mov "enc:png" "${video[@]}" -vf format=pal8 -c:v png -frames:v 2 @

  # Audio codecs, and the sound description versions they are written in.
  ff alac.m4a "enc:alac mux:ipod" "${audio[@]}" -c:a alac -f ipod @
  ff alac.mov "enc:alac" "${audio[@]}" -c:a alac @
  ff aac.mov "enc:aac" "${audio[@]}" -c:a aac @
  ff opus.mp4 "enc:libopus" "${audio[@]}" -c:a libopus @
  ff flac.mp4 "enc:flac" "${audio[@]}" -c:a flac -strict -2 @
  ff ac3.mp4 "enc:ac3" "${audio[@]}" -c:a ac3 @
  ff ac3.mov "enc:ac3" "${audio[@]}" -c:a ac3 @
  ff eac3.mp4 "enc:eac3" "${audio[@]}" -c:a eac3 @
  ff pcm_s16le.mov "enc:pcm_s16le" "${audio[@]}" -c:a pcm_s16le @
  ff pcm_s16be.mov "enc:pcm_s16be" "${audio[@]}" -c:a pcm_s16be @
  ff pcm_s24le.mov "enc:pcm_s24le" "${audio[@]}" -c:a pcm_s24le @
  ff pcm_s24le_96k.mov "enc:pcm_s24le" -f lavfi -i sine=sample_rate=96000:duration=0.5 -c:a pcm_s24le @
  ff pcm_f32le.mov "enc:pcm_f32le" "${audio[@]}" -c:a pcm_f32le @
  ff pcm_s16le_surround.mov "enc:pcm_s16le" -f lavfi -i "sine=sample_rate=48000:duration=1" -af "pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0" -c:a pcm_s16le @
  ff mp3.mp4 "enc:libmp3lame" "${audio[@]}" -c:a libmp3lame @
  ff mp3.mov "enc:libmp3lame" "${audio[@]}" -c:a libmp3lame @
  # Sound descriptions whose codes the catalogue lacks (".mp2", "spex"),
  # laid out as sound because their track's media is.
  ff mp2.mov "enc:mp2" "${audio[@]}" -c:a mp2 @
  ff speex.mov "enc:libspeex" "${audio[@]}" -c:a libspeex -ar 16000 @

  # Still images: HEIF and AVIF.
  movie heif.heic "heif-enc" heif-enc -q 50 -o @ "$inputs/picture.png"
  movie avif_avifenc.avif "avifenc" avifenc -s 10 "$inputs/picture.png" @
  ff avif_ffmpeg.avif "enc:libaom-av1 mux:avif" -i "$inputs/picture.png" -c:v libaom-av1 -cpu-used 8 -still-picture 1 -f avif @

  # GStreamer's QuickTime and MP4 muxers.
  if ((have_gst)); then
    local gvideo="videotestsrc num-buffers=10 ! video/x-raw,width=128,height=72,framerate=10/1"
    local gaudio="audiotestsrc num-buffers=20 ! audio/x-raw,rate=48000,channels=2"
    # shellcheck disable=SC2086 # the pipelines are lists of words
    {
      gst gst_qtmux_h264.mov "x264enc qtmux" $gvideo ! x264enc speed-preset=ultrafast ! qtmux
      gst gst_qtmux_jpeg_pcm.mov "jpegenc qtmux" qtmux name=mux $gaudio ! mux. $gvideo ! jpegenc ! mux. mux.
      gst gst_qtmux_fragmented.mov "x264enc qtmux" $gvideo ! x264enc speed-preset=ultrafast ! qtmux fragment-duration=300
      gst gst_mp4mux_h264_aac.mp4 "x264enc avenc_aac mp4mux" mp4mux name=mux $gaudio ! avenc_aac ! mux. $gvideo ! x264enc speed-preset=ultrafast ! mux. mux.
      gst gst_mp4mux_vp9_opus.mp4 "vp9enc opusenc mp4mux" mp4mux name=mux $gaudio ! opusenc ! mux. $gvideo ! vp9enc deadline=1 ! mux. mux.
      gst gst_mp4mux_fragmented.mp4 "x264enc mp4mux" $gvideo ! x264enc speed-preset=ultrafast ! mp4mux fragment-duration=300
      gst gst_mp4mux_faststart.mp4 "x264enc mp4mux" $gvideo ! x264enc speed-preset=ultrafast ! mp4mux faststart=true
      gst gst_3gppmux.3gp "x264enc 3gppmux" $gvideo ! x264enc speed-preset=ultrafast ! 3gppmux
      gst gst_qtmux_alac.mov "avenc_alac qtmux" $gaudio ! audioconvert ! avenc_alac ! qtmux
    }
  else
    skip "gst_*" "no gst-launch-1.0 or gst-inspect-1.0"
  fi

  # Made from the movies above: atoms that no muxer writes for a small file.
  mdat_64_bit h264_aac.mov mdat_64_bit.mov
  mdat_64_bit h264_aac.mp4 mdat_64_bit.mp4
  mdat_size_0 h264_aac_faststart.mp4 mdat_size_0.mp4
  quicktime_meta metadata_keys.mov metadata_keys_quicktime_meta.mov

  rm -rf "$logs"
  echo "made $made movies in $out, skipped $skipped, failed to make $failed"
}

# Reads FILE's top-level atoms: sets ends (the offset after each), moov and
# mdat (the offset and size of the first of each, or -1), and open (the
# offset of an atom of size 0, which runs to the end and ends the list, or
# -1).
top_level() {
  local file=$1 offset=0 length
  length=$(stat -c %s "$file")
  ends=() moov=(-1 0) mdat=(-1 0) open=-1
  while ((offset < length)) && atom_header "$file" "$offset"; do
    if ((size == 0)); then
      open=$offset
      size=$((length - offset))
    elif ((size == 1)); then
      size=$size64
    fi
    ((size >= 8)) || return 0
    if [ "$type" = moov ] && ((moov[0] < 0)); then moov=("$offset" "$size"); fi
    if [ "$type" = mdat ] && ((mdat[0] < 0)); then mdat=("$offset" "$size"); fi
    ((open < 0)) || return 0
    offset=$((offset + size))
    ends+=("$offset")
  done
}

# The messages that end a walk, after their optional depth prefix; a cut
# copy loses bytes and changes no type, so only the messages about sizes,
# about data past the end of the file and about media data without an index
# can be true of it. Prints how many lines of the trace in FILE are
# messages, and what its last line is: "size" for a message about a size,
# "data" for data past the end of a file of LENGTH bytes, "index" for an
# "mdat" in a file with no index, or "other".
verdict() {
  awk -v length_="$2" '
    { sub(/^[0-9]+:\t*/, "") }
    /^(Size [0-9]+ too small to be an atom at|Saw bad atom size|UNKNOWN atom type|Atom size [0-9]+ at [0-9]+ is not large enough|Atoms nested deeper than|File ".*" changed while|Failed to read "|Data at [0-9]+ named by|Atom .... at [0-9]+ (lacks|holds|counts|stands))/ { messages++ }
    { last = $0 }
    END {
      size = last ~ /^Size [0-9]+ too small to be an atom at [0-9]+!$/ ||
        last ~ /^Saw bad atom size [0-9]+ at [0-9]+ [(]expected >= (8|16) and <= [0-9]+[)]!$/ ||
        last ~ /^Atom size [0-9]+ at [0-9]+ is not large enough to hold this atom [(]need [0-9]+[)]!$/
      data = last ~ ("^Data at [0-9]+ named by (stco|co64|iloc) at [0-9]+ lies past the end of the file [(]" length_ " bytes[)]!$")
      unindexed = last ~ /^Atom mdat at [0-9]+ stands in a file with no moov, moof or meta!$/
      print messages + 0, size ? "size" : data ? "data" : unindexed ? "index" : "other"
    }' "$1"
}

# The largest chunk offset in the "stco" and "co64" tables of the trace in
# FILE, from their dumps; -1 when there is none, or when a table is too long
# to be dumped.
largest_chunk_offset() {
  awk '
    function hex(digits, value, i) {
      for (i = 1; i <= length(digits); i++) value = value * 16 + index("0123456789abcdef", substr(digits, i, 1)) - 1
      return value
    }
    { sub(/^[0-9]+:\t*/, "") }
    table != "" {
      if ($0 !~ /^:/) { unknown = 1; table = ""; next }
      n = split(substr($0, 2), groups, ":")
      step = table == "co64" ? 2 : 1
      for (i = 3; i + step - 1 <= n; i += step) {
        value = hex(groups[i] (step == 2 ? groups[i + 1] : ""))
        if (value > largest) largest = value
      }
      table = ""
      next
    }
    /^(stco|co64) [(]/ { table = substr($0, 1, 4) }
    END { print unknown ? -1 : largest + 0 }' "$1"
}

# Shrinks each top-level "mdat" of FILE to its first 256 bytes of data, in
# place, its header kept in the form it has (32-bit, 64-bit, or size 0). The
# sample tables then point past the data, which the walk does not read.
# bytes FILE OFFSET COUNT: COUNT bytes of FILE from OFFSET on.
bytes() { dd if="$1" iflag=skip_bytes,count_bytes skip="$2" count="$3" bs=64K status=none; }

shrink_mdats() {
  local file=$1 offset=0 length header field keep copy=$1.shrunk
  length=$(stat -c %s "$file")
  : >"$copy"
  while ((offset < length)) && atom_header "$file" "$offset"; do
    field=$size header=8
    if ((size == 1)); then size=$size64 header=16; fi
    if ((size == 0)); then size=$((length - offset)); fi
    ((size >= header && offset + size <= length)) || break
    if [ "$type" = mdat ] && ((size > header + 256)); then
      keep=$((header + 256))
      case $field in
        0) big_endian 4 0; printf mdat ;;
        1) big_endian 4 1; printf mdat; big_endian 8 "$keep" ;;
        *) big_endian 4 "$keep"; printf mdat ;;
      esac >>"$copy"
      bytes "$file" $((offset + header)) 256 >>"$copy"
    else
      bytes "$file" "$offset" "$size" >>"$copy"
    fi
    offset=$((offset + size))
  done
  if ((offset == length)); then mv "$copy" "$file"; else rm -f "$copy"; fi
}

make_seeds() {
  make_movies "$1"
  local movie
  for movie in "$1"/*; do shrink_mdats "$movie"; done
}

check_movies() {
  local binary=$1
  if ! command -v ffmpeg >/dev/null; then
    echo "skipped: no ffmpeg to make the movies"
    exit 77
  fi
  local dir
  dir=$(mktemp -d -t atomtrace-real-movies-XXXXXX)
  # shellcheck disable=SC2064 # the folder is known now
  trap "rm -rf '$dir'" EXIT
  make_movies "$dir/movies"
  local cuts=$dir/cut errors=$dir/errors problems=0 checked=0 cut_count=0 unwhole=0 movie name status strict
  for movie in "$dir"/movies/*; do
    name=$(basename "$movie")
    checked=$((checked + 1))
    status=0
    "$binary" --modern "$movie" 2>"$errors" >/dev/null || status=$?
    if ((status != 0)); then
      echo "FAIL $name: status $status on the whole movie; its trace ends:"
      tail -n 8 "$errors" | sed 's/^/  /'
      problems=$((problems + 1))
      continue
    fi
    local unknown
    unknown=$(grep -c ', unknown)$' "$errors" || true)
    strict=0
    "$binary" --modern --strict "$movie" 2>"$dir/strict" >/dev/null || strict=$?
    if ((unknown == 0)) && { ((strict != 0)) || ! cmp -s "$errors" "$dir/strict"; }; then
      echo "FAIL $name: with --strict, status $strict or another trace, where no atom is unknown; its trace ends:"
      tail -n 4 "$dir/strict" | sed 's/^/  /'
      problems=$((problems + 1))
    elif ((unknown != 0)) && { ((strict != 1)) || ! tail -n 1 "$dir/strict" | grep -q '^UNKNOWN atom type '; }; then
      echo "FAIL $name: with --strict, status $strict, where $unknown atom(s) are unknown; its trace ends:"
      tail -n 4 "$dir/strict" | sed 's/^/  /'
      problems=$((problems + 1))
    fi
    ((unknown == 0)) || echo "$name: $unknown unknown atom(s): $(grep ', unknown)$' "$errors" | sed 's/^[0-9]*:[[:blank:]]*//; s/ .*//' | sort -u | tr '\n' ' ')"

    # The cut offsets: the first bytes, around the end of the first
    # top-level atom, inside the moov and the mdat, a spread over the file,
    # one byte short, and every top-level boundary, where each atom is whole.
    local length ends moov mdat open first offsets cut verdict largest
    length=$(stat -c %s "$movie")
    largest=$(largest_chunk_offset "$errors")
    top_level "$movie"
    local -A boundary=()
    for cut in "${ends[@]}"; do boundary[$cut]=1; done
    first=${ends[0]:-$length}
    offsets=(1 7 "$first" $((first + 4)) $((first + 12)) $((length / 4)) $((length / 2)) $((length * 3 / 4)) $((length - 1)))
    ((moov[0] < 0)) || offsets+=($((moov[0] + 12)) $((moov[0] + moov[1] / 2)))
    ((mdat[0] < 0)) || offsets+=($((mdat[0] + 9)) $((mdat[0] + (mdat[1] > 18 ? mdat[1] / 2 : 9))))
    offsets+=("${ends[@]}")
    for cut in $(printf '%s\n' "${offsets[@]}" | sort -n -u); do
      ((cut > 0 && cut < length)) || continue
      cut_count=$((cut_count + 1))
      head -c "$cut" "$movie" >"$cuts"
      status=0
      "$binary" --modern "$cuts" 2>"$errors" >/dev/null || status=$?
      verdict=$(verdict "$errors" "$cut")
      if ((open >= 0 && cut >= open + 8)); then
        # Inside a top-level atom that runs to the end of the file: the cut
        # shortens it, and it may still hold whole children, or the data
        # that a table before it names.
        if ((status == 0)) || { ((status == 1)) && [[ $verdict == "1 size" || $verdict == "1 data" ]]; }; then continue; fi
        echo "FAIL $name cut to $cut bytes, inside its atom of size 0 at $open: status $status, expected 0, or 1 and one message about a size or about data past the end as the last line; its trace ends:"
      elif [ -n "${boundary[$cut]:-}" ]; then
        # Every atom is whole, but the prefix may hold chunk offsets or item
        # extents past its end, or an "mdat" without the index after it.
        if ((status == 0)); then
          if grep -q '^moov [(]' "$errors" && ((largest >= cut)); then
            echo "FAIL $name cut to $cut bytes, at a top-level atom boundary after its moov: status 0, expected 1 for its chunk offsets up to $largest; its trace ends:"
          elif grep -q '^mdat [(]' "$errors" && ! grep -qE '^(moov|moof|meta) [(]' "$errors"; then
            echo "FAIL $name cut to $cut bytes, at a top-level atom boundary with an mdat and no index: status 0, expected 1; its trace ends:"
          else
            continue
          fi
        elif ((status == 1)) && [[ $verdict == "1 data" || $verdict == "1 index" ]]; then
          unwhole=$((unwhole + 1))
          continue
        else
          echo "FAIL $name cut to $cut bytes, at a top-level atom boundary: status $status, expected 0, or 1 and one message about data past the end or an mdat without an index; its trace ends:"
        fi
      else
        ((status == 1)) && [[ $verdict == "1 size" || $verdict == "1 data" ]] && continue
        echo "FAIL $name cut to $cut bytes: status $status, expected 1 and one message about a size or about data past the end as the last line; its trace ends:"
      fi
      tail -n 8 "$errors" | sed 's/^/  /'
      problems=$((problems + 1))
    done
  done
  echo "checked $checked movies and $cut_count cut copies: $problems problem(s); $unwhole cut at a top-level boundary named data past the cut or media data without an index"
  if ((failed != 0)); then
    echo "$failed movie(s) could not be made with the tools that are here"
    problems=$((problems + failed))
  fi
  if ((checked == 0)); then
    echo "skipped: no movie could be made"
    exit 77
  fi
  ((problems == 0))
}

case $command in
  make) make_movies "$2" ;;
  seeds) make_seeds "$2" ;;
  check) check_movies "$2" ;;
  *) usage ;;
esac
