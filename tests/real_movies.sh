#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Makes a set of small real movies with ffmpeg, GStreamer, heif-enc and
# avifenc (one per codec family and muxer option they reach), and checks
# atomtrace's modern mode on them with tests/real_movies_check.py: every
# movie walks, and so do its cut copies, as a movie and a shorter file can.
# The copies with atoms no muxer writes for a small file, and the seeds, are
# made by tests/movie_atoms.py.
#
#   tests/real_movies.sh make DIR       makes the movies into DIR
#   tests/real_movies.sh seeds DIR      makes them into DIR with at most 256
#                                       bytes in each top-level "mdat", as
#                                       small seeds for a fuzzer
#   tests/real_movies.sh check BINARY   makes them in a temporary folder and
#                                       checks BINARY --modern on them
#
# A movie whose tool, encoder or muxer is missing is skipped with the reason.
# Without ffmpeg or python3, check exits 77, which CTest reports as a skip.
set -euo pipefail

usage() {
  echo "usage: tests/real_movies.sh make DIR | seeds DIR | check BINARY" >&2
  exit 2
}
[ $# -eq 2 ] || usage
command=$1
here=.
[[ ${BASH_SOURCE[0]} != */* ]] || here=${BASH_SOURCE[0]%/*}

# Each source is one second long and small: a few frames of 128x72 test
# picture, a 48 kHz tone. Several frames make several chunks and, in the
# fragmented movies, several fragments.
video=(-f lavfi -i testsrc2=size=128x72:rate=10:duration=1)
audio=(-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1)
quiet=(-hide_banner -nostdin -loglevel error -y -fflags +bitexact)

have_ffmpeg=0
command -v ffmpeg >/dev/null && have_ffmpeg=1
have_python=0
command -v python3 >/dev/null && have_python=1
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

# copy_of KIND FROM NAME: a copy of the movie FROM, made by movie_atoms.py
# (see there for each KIND), unless FROM was not made or lacks what it needs.
copy_of() {
  local kind=$1 from=$2 name=$3 reason status=0
  if ((!have_python)); then
    skip "$name" "no python3"
    return
  fi
  reason=$(python3 "$here/movie_atoms.py" "$kind" "$out/$from" "$name") || status=$?
  case $status in
    0) made=$((made + 1)) ;;
    77) skip "$name" "$reason" ;;
    *)
      echo "FAILED to make $name: $reason"
      failed=$((failed + 1))
      ;;
  esac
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
  ffmpeg "${quiet[@]}" -f lavfi -i testsrc2=size=128x72 -vf format=rgba,colorchannelmixer=aa=0.5 -frames:v 1 \
    "$inputs/translucent.png"
  printf 'Exif\0\0MM\0*\0\0\0\010\0\0' >"$inputs/exif.bin"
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
  # Images of several items: a thumbnail, whose grid stands in the meta's
  # "idat"; two images; a grid of two tiles; an alpha plane and Exif.
  movie heif_thumbnail.heic "heif-enc" heif-enc -q 50 -t 32 -o @ "$inputs/picture.png"
  movie heif_two_images.heic "heif-enc" heif-enc -q 50 -o @ "$inputs/picture.png" "$inputs/picture.png"
  movie avif_grid.avif "avifenc" avifenc -s 10 -g 2x1 "$inputs/picture.png" @
  movie avif_alpha_exif.avif "avifenc" avifenc -s 10 --exif "$inputs/exif.bin" "$inputs/translucent.png" @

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
  copy_of mdat-64-bit h264_aac.mov mdat_64_bit.mov
  copy_of mdat-64-bit h264_aac.mp4 mdat_64_bit.mp4
  copy_of mdat-size-0 h264_aac_faststart.mp4 mdat_size_0.mp4
  copy_of quicktime-meta metadata_keys.mov metadata_keys_quicktime_meta.mov

  rm -rf "$logs"
  echo "made $made movies in $out, skipped $skipped, failed to make $failed"
}

make_seeds() {
  if ((!have_python)); then
    echo "no python3 to shrink the movies into seeds" >&2
    exit 1
  fi
  make_movies "$1"
  local movies=("$1"/*)
  [ -e "${movies[0]}" ] || return 0
  python3 "$here/movie_atoms.py" shrink "${movies[@]}"
}

check_movies() {
  local binary=$1
  if ! command -v ffmpeg >/dev/null; then
    echo "skipped: no ffmpeg to make the movies"
    exit 77
  fi
  if ((!have_python)); then
    echo "skipped: no python3 to check the movies"
    exit 77
  fi
  local dir
  dir=$(mktemp -d -t atomtrace-real-movies-XXXXXX)
  # shellcheck disable=SC2064 # the folder is known now
  trap "rm -rf '$dir'" EXIT
  make_movies "$dir/movies"
  python3 "$here/real_movies_check.py" "$binary" "$dir/movies" "$failed"
}

case $command in
  make) make_movies "$2" ;;
  seeds) make_seeds "$2" ;;
  check) check_movies "$2" ;;
  *) usage ;;
esac
