"""What bench/editor.py and bench/first_touch.py share: the movies they make
(once, into the media folder) and the sides they time, each a process whose
requests are timed to the last byte of their replies.

configure() takes the run's settings first: the helper, the media folder,
the movies asked for (--only) and how long a reply may take (--timeout)."""
import fcntl, json, os, subprocess, sys, tempfile, threading, time

import common
from common import ffmpeg

HELPER = common.HELPER
MEDIA = "/tmp/qnm-editor-media"
ONLY = []
TIMEOUT = 120.0
CAMERA = "/work/shared/media/real-1080p60-h264.mp4"
F_SETPIPE_SZ = 1031
# SVT-AV1 prints its whole configuration to standard error unless told not to.
os.environ.setdefault("SVT_LOG", "1")
BUFFER = memoryview(bytearray(1 << 20))


def configure(helper, media, only, timeout):
    global HELPER, MEDIA, ONLY, TIMEOUT
    HELPER, MEDIA, TIMEOUT = helper, media, timeout
    ONLY = [n for n in only.split(",") if n]

# ---------------------------------------------------------------- movies

def footage(seconds, size):
    """Input arguments and a filter prefix for seconds of 60 fps picture at size."""
    if os.path.exists(CAMERA):
        return (["-stream_loop", "-1", "-i", CAMERA, "-t", str(seconds)],
                "fps=60,scale=%s:flags=bicubic" % size)
    return (["-f", "lavfi", "-i", "testsrc2=s=%s:r=60:d=%s" % (size, seconds)], "noise=alls=24:allf=t")


SINE = ["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"]


def make(name, seconds, size, codec, vf="", sound=False, extension="mp4"):
    path = os.path.join(MEDIA, name + "." + extension)
    if os.path.exists(path):
        return path
    inputs, base = footage(seconds, size)
    graph = base + ("," + vf if vf else "")
    audio = SINE + ["-map", "0:v", "-map", "1:a", "-c:a", "aac", "-shortest"] if sound else []
    print("making", path, flush=True)
    ffmpeg(*inputs, *audio, "-vf", graph, *codec, "-t", str(seconds), path + ".part." + extension)
    os.rename(path + ".part." + extension, path)
    return path


def all_movies():
    os.makedirs(MEDIA, exist_ok=True)
    found = {}
    found["hevc-gop250"] = make("hevc-gop250", 5, "1920x1080", [
        "-c:v", "libx265", "-preset", "superfast", "-crf", "22", "-pix_fmt", "yuv420p", "-tag:v", "hvc1",
        "-x265-params", "keyint=250:min-keyint=250:scenecut=0:bframes=4:log-level=error"])
    found["h264-gop250"] = make("h264-gop250", 5, "1920x1080", [
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-g", "250",
        "-keyint_min", "250", "-sc_threshold", "0", "-bf", "3"], sound=True)
    stored = make("h264-4k-stored", 3, "3840x2160", [
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-pix_fmt", "yuv420p", "-g", "60",
        "-keyint_min", "60", "-sc_threshold", "0", "-bf", "0"], sound=True)
    portrait = os.path.join(MEDIA, "h264-4k-portrait.mp4")
    if not os.path.exists(portrait):
        # The display matrix is written when the stream is copied.
        ffmpeg("-i", stored, "-c", "copy", "-metadata:s:v:0", "rotate=90", portrait)
    found["h264-4k-portrait"] = portrait
    found["hlg"] = make("hlg", 3, "1920x1080", [
        "-c:v", "libx265", "-preset", "superfast", "-x265-params", "keyint=60:min-keyint=60:bframes=3:log-level=error",
        "-color_primaries", "bt2020", "-color_trc", "arib-std-b67", "-colorspace", "bt2020nc"],
        vf="format=gbrpf32le,zscale=tin=709:pin=709:t=arib-std-b67:p=2020:m=2020_ncl:r=tv:npl=203,format=yuv420p10le")
    found["prores"] = make("prores", 2, "1920x1080", ["-c:v", "prores_ks", "-profile:v", "2"], extension="mov")
    found["vp9"] = make("vp9", 3, "1920x1080", [
        "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v", "8M", "-g", "120"],
        extension="webm")
    found["av1"] = make("av1", 3, "1920x1080", [
        "-c:v", "libsvtav1", "-preset", "10", "-crf", "35", "-g", "120", "-pix_fmt", "yuv420p"])
    found["dolby-vision"] = dolby_vision()
    if os.path.exists(CAMERA):
        found["camera"] = CAMERA
    return found


def movies():
    """The movies that --only names (all of them without it)."""
    return {n: p for n, p in all_movies().items() if not ONLY or n in ONLY}


def dolby_vision():
    """A PQ HEVC movie marked as Dolby Vision profile 5 by a 'dvcC' box in its
    sample entry, as files from streaming services are: the mark changes
    what a reader may take the file for, not the HEVC stream it decodes."""
    path = os.path.join(MEDIA, "dolby-vision.mp4")
    if os.path.exists(path):
        return path
    pq = make("pq", 3, "1920x1080", [
        "-c:v", "libx265", "-preset", "superfast", "-tag:v", "hvc1", "-x265-params",
        "keyint=60:min-keyint=60:bframes=3:hdr10=1:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc:"
        "master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):max-cll=1000,400:"
        "log-level=error",
        "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc"],
        vf="format=gbrpf32le,zscale=tin=709:pin=709:t=smpte2084:p=2020:m=2020_ncl:r=tv:npl=203,format=yuv420p10le")
    with open(pq, "rb") as source:
        data = bytearray(source.read())
    mark_dolby_vision_5(data, pq)
    with open(path + ".part", "wb") as target:
        target.write(data)
    os.rename(path + ".part", path)
    return path


def boxes(data, start, end):
    """(offset, size, type) of the ISO boxes in data[start:end]."""
    at = start
    while at + 8 <= end:
        size = int.from_bytes(data[at:at + 4], "big")
        if size == 1:
            size = int.from_bytes(data[at + 8:at + 16], "big")
        elif size == 0:
            size = end - at
        if size < 8 or at + size > end:
            return
        yield at, size, bytes(data[at + 4:at + 8])
        at += size


def child(data, start, end, kind):
    for at, size, found in boxes(data, start, end):
        if found == kind:
            return at, size
    return None


def mark_dolby_vision_5(data, name):
    """Inserts a 'dvcC' box after the 'hvcC' box of the HEVC sample entry at
    moov/trak/mdia/minf/stbl/stsd and grows every box that holds it. The
    chunk offsets point into 'mdat', so they stay right only if it comes
    before the movie header, as ffmpeg writes MP4 without +faststart."""
    moov = child(data, 0, len(data), b"moov")
    mdat = child(data, 0, len(data), b"mdat")
    if not moov or not mdat or mdat[0] > moov[0]:
        raise RuntimeError("%s: the movie header must come after the data" % name)
    for trak, trak_size, kind in boxes(data, moov[0] + 8, moov[0] + moov[1]):
        if kind != b"trak":
            continue
        # Each step: the box and where its children start (stsd: after its
        # version word and entry count).
        holders, start, end = [moov[0], trak], trak + 8, trak + trak_size
        for kind, header in ((b"mdia", 8), (b"minf", 8), (b"stbl", 8), (b"stsd", 16)):
            found = child(data, start, end, kind)
            if not found:
                break
            holders.append(found[0])
            start, end = found[0] + header, found[0] + found[1]
        else:
            entry = bytes(data[start + 4:start + 8])
            if entry not in (b"hvc1", b"hev1"):
                continue
            holders.append(start)
            # A visual sample entry has 78 bytes of fields after its header.
            hvcc = child(data, start + 86, start + int.from_bytes(data[start:start + 4], "big"), b"hvcC")
            if not hvcc:
                raise RuntimeError("%s: no hvcC box" % name)
            # Version 1.0; profile 5, level 1, an RPU and a base layer, no
            # enhancement layer; base-layer compatibility 0; the rest reserved.
            dvcc = (32).to_bytes(4, "big") + b"dvcC" + bytes([1, 0, 0x0A, 0x0D]) + bytes(20)
            data[hvcc[0] + hvcc[1]:hvcc[0] + hvcc[1]] = dvcc
            for at in holders:
                size = int.from_bytes(data[at:at + 4], "big")
                data[at:at + 4] = (size + len(dvcc)).to_bytes(4, "big")
            return
    raise RuntimeError("%s: no HEVC track" % name)


def frame_times(path):
    """Presentation times of the video frames from the first, in order."""
    text = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                           "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    times = sorted(float(t) for t in text.split() if t and t != "N/A")
    return [t - times[0] for t in times]


def key_frames(path):
    text = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time,flags",
                           "-of", "csv=p=0", path], capture_output=True, text=True, check=True).stdout
    rows = [line.split(",") for line in text.split()]
    times = sorted(float(r[0]) for r in rows if r[0] != "N/A")
    return sorted(float(r[0]) - times[0] for r in rows if r[0] != "N/A" and "K" in r[1])


# ---------------------------------------------------------------- sides

class Session:
    """One helper process; each request is timed to the last byte of its reply.
    A request that gets no whole reply within --timeout seconds stops the
    helper, so that a hang is reported instead of stopping the run."""

    def __init__(self, command=None, settle=0):
        self.errors = tempfile.TemporaryFile()
        self.process = subprocess.Popen(command or [HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.errors, bufsize=0)
        try:
            fcntl.fcntl(self.process.stdout.fileno(), F_SETPIPE_SZ, 1 << 20)
        except OSError:
            pass
        self.deadline = None
        self.hung = False
        threading.Thread(target=self.watch, daemon=True).start()
        # Starting the process and loading its libraries are not part of what
        # a request costs: an editor starts the helper long before it is used.
        time.sleep(settle)

    def watch(self):
        while self.process.poll() is None:
            time.sleep(0.25)
            deadline = self.deadline
            if deadline is not None and time.perf_counter() > deadline:
                self.hung = True
                self.process.kill()

    def ask(self, request):
        start = time.perf_counter()
        self.deadline = start + TIMEOUT
        try:
            self.process.stdin.write((json.dumps(request) + "\n").encode())
            line = b""
            while not line.endswith(b"\n"):
                chunk = self.process.stdout.read(1)
                if not chunk:
                    raise RuntimeError(self.ended())
                line += chunk
            header = json.loads(line)
            if not header.get("ok"):
                raise RuntimeError("error reply %s" % line.decode(errors="replace").strip())
            left = header["bytes"]
            while left:
                got = self.process.stdout.readinto(BUFFER[:min(left, len(BUFFER))])
                if not got:
                    raise RuntimeError(self.ended())
                left -= got
        except BrokenPipeError:
            raise RuntimeError(self.ended())
        finally:
            self.deadline = None
        return time.perf_counter() - start, header

    def ended(self):
        if self.hung:
            return "no reply within %g s (helper stopped)" % TIMEOUT
        return "helper ended (status %s)" % self.process.wait()

    def status(self, key):
        with open("/proc/%d/status" % self.process.pid) as status:
            for line in status:
                if line.startswith(key + ":"):
                    return int(line.split()[1]) * 1024
        return -1

    def close(self):
        """Ends the session; what went wrong on the way out, if anything: a
        status other than 0, or anything written to standard error (the
        helper writes nothing there)."""
        try:
            self.process.stdin.close()
        except BrokenPipeError:
            pass
        status = self.process.wait()
        self.errors.seek(0)
        written = self.errors.read().decode(errors="replace").strip()
        self.errors.close()
        problems = []
        if status != 0 and not self.hung:
            problems.append("exit status %d" % status)
        if written:
            problems.append("standard error: %s" % written[:300])
        return "; ".join(problems)


PIPE_ALONE = r"""
import fcntl, os, sys
size = int(sys.argv[1])
payload = bytes(size)
try:
    fcntl.fcntl(1, 1031, 1 << 20)
except OSError:
    pass
header = ('{"bytes":%d,"ok":true}\n' % size).encode()
for line in sys.stdin.buffer:
    os.write(1, header)
    view = memoryview(payload)
    while view:
        view = view[os.write(1, view):]
"""


def pipe_alone(size, count=20):
    session = Session([sys.executable, "-c", PIPE_ALONE, str(size)])
    times = [session.ask({"op": "pipe"})[0] for _ in range(count)]
    session.close()
    return times


def run_ffmpeg(arguments):
    start = time.perf_counter()
    process = subprocess.Popen(["ffmpeg", "-nostdin", "-v", "error", *arguments], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
    while process.stdout.readinto(BUFFER):
        pass
    process.wait()
    return time.perf_counter() - start


def ffmpeg_ss(path, t):
    return run_ffmpeg(["-ss", "%.6f" % t, "-i", path, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgba", "-"])


def decode_ss(path, t):
    return run_ffmpeg(["-noautorotate", "-ss", "%.6f" % t, "-i", path, "-frames:v", "1", "-f", "null", "-"])


def decode_run(path, t, count):
    """Seconds per frame of decoding count frames in one run from t."""
    one = min(run_ffmpeg(["-noautorotate", "-ss", "%.6f" % t, "-i", path, "-frames:v", "1", "-f", "null", "-"])
              for _ in range(2))
    many = min(run_ffmpeg(["-noautorotate", "-ss", "%.6f" % t, "-i", path, "-frames:v", str(count), "-f", "null",
                           "-"]) for _ in range(2))
    return max(0.0, many - one) / (count - 1)



def p(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))]
