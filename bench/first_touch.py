"""The first touch of a movie nothing has opened yet, and the import of a
folder of clips: the parts of bench/editor.py that time fresh helpers (see
its description for what they measure and their goals)."""
import atexit, bisect, os, shutil, statistics, subprocess, sys, tempfile, time

from editor_sides import Session, ffmpeg_ss, frame_times, key_frames, p, pipe_alone
import editor_sides

# ---------------------------------------------------------------- first touch

FIRST_FRAME = None


def first_frame_program():
    """bench/first_frame.c built into a scratch folder once a run."""
    global FIRST_FRAME
    if FIRST_FRAME is None:
        folder = tempfile.mkdtemp(prefix="qnm-first-frame-")
        atexit.register(shutil.rmtree, folder, True)
        FIRST_FRAME = os.path.join(folder, "first_frame")
        flags = subprocess.run(["pkg-config", "--cflags", "--libs", "libavformat", "libavcodec", "libavutil"],
                               capture_output=True, text=True, check=True).stdout.split()
        subprocess.run(["cc", "-O2", os.path.join(os.path.dirname(os.path.abspath(__file__)), "first_frame.c"),
                        "-o", FIRST_FRAME, *flags, "-lm"], check=True)
    return FIRST_FRAME


def first_frame(path, t, threads):
    """(open -> frame, seek -> frame) seconds of FFmpeg's libraries alone, in a
    fresh process."""
    run = subprocess.run([first_frame_program(), path, "%.6f" % t, threads], capture_output=True, text=True)
    if run.returncode != 0:
        print("  first_frame %s %.6f %s: %s" % (os.path.basename(path), t, threads, run.stderr.strip()))
        return None
    opened, sought = run.stdout.split()
    return float(opened), float(sought)


def frame_index(times, t):
    """The index of the frame shown at t."""
    return max(0, bisect.bisect_right(times, t + 1e-6) - 1)


def gops(times, keys):
    """(first, end) frame indices of each GOP, in order."""
    starts = sorted({frame_index(times, k) for k in keys} | {0})
    return list(zip(starts, starts[1:] + [len(times)]))


def touches(times, keys):
    """The frames of the first-touch table: the first frame at three places,
    a play of 15 frames from the middle of the GOP at the movie's middle with
    the step back after it, and a jump from frame 0 into the middle of a later
    GOP (the one nearest three quarters of the way, or, in a movie of one GOP,
    the frame there)."""
    n = len(times)
    spots = {"0%": 0, "50%": min(n - 1, n // 2), "90%": min(n - 1, int(n * 0.9))}
    groups = gops(times, keys)
    first, end = next(g for g in groups if g[0] <= n // 2 < g[1])
    play = max(0, min((first + end) // 2, n - 15))
    later = [g for g in groups if g[0] > 0]
    if later:
        first, end = min(later, key=lambda g: abs((g[0] + g[1]) / 2 - 0.75 * n))
        jump = (first + end) // 2
    else:
        jump = int(n * 0.75)
    return spots, play, jump


class Problems:
    """What went wrong in the helper during a table, printed under it."""

    def __init__(self):
        self.seen = []

    def add(self, text):
        if text and text not in self.seen:
            self.seen.append(text)

    def show(self):
        for text in self.seen:
            print("  helper: " + text)


def timed_requests(requests, problems):
    """Seconds of each request in a fresh helper, or None for all of them if
    one fails (what failed goes to problems)."""
    session = Session(settle=0.3)
    try:
        spent = [session.ask(request)[0] for request in requests]
    except RuntimeError as error:
        problems.add(str(error))
        spent = None
    problems.add(session.close())
    return spent


def reply_size(path, problems):
    """Bytes of a frame's reply for path, from its probe; 0 when it fails."""
    session = Session()
    try:
        _, facts = session.ask({"op": "probe", "path": path})
        size = facts["w"] * facts["h"] * 4
    except RuntimeError as error:
        problems.add(str(error))
        size = 0
    problems.add(session.close())
    return size


def median_or_none(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def ms(value):
    return "%.1f" % (value * 1000) if value is not None else "-"


def verdict(value, limit, factor, what):
    if value is None or limit is None:
        return "", "%s: no figure" % what
    ratio = value / limit
    return "%.2f" % ratio, "%s <= %g x: %s" % (what, factor, "met" if ratio <= factor else "MISSED")


def first_touch(name, path, rounds):
    times = frame_times(path)
    keys = key_frames(path)
    spots, play, jump = touches(times, keys)
    problems = Problems()
    probe = {"op": "probe", "path": path}

    def frame(i):
        return {"op": "frame", "path": path, "time": times[i]}

    helper = {spot: [] for spot in spots}
    plays, backs, jumps = [], [], []
    limits = {}  # (frame, threading) -> [(open -> frame, seek -> frame) or None]
    ss = {}
    # Each round runs every side once, so that a busy spell of the machine
    # falls on one round of all of them rather than on one side.
    for _ in range(rounds):
        for spot, i in spots.items():
            spent = timed_requests([probe, frame(i)], problems)
            helper[spot].append(spent)
        spent = timed_requests([probe] + [frame(i) for i in range(play, play + 15)] + [frame(play + 13)], problems)
        plays.append(p(spent[1:16], 0.5) if spent else None)
        backs.append(spent[16] if spent else None)
        spent = timed_requests([probe, frame(0), frame(jump)], problems)
        jumps.append(spent[2] if spent else None)
        for i in list(spots.values()) + [jump]:
            for threads in ("slice", "frame"):
                limits.setdefault((i, threads), []).append(first_frame(path, times[i], threads))
        for i in list(spots.values()) + [jump, play + 13]:
            ss.setdefault(i, []).append(ffmpeg_ss(path, times[i]))

    def limit(i, which):
        """The lower of the two threadings' medians, and which it was."""
        medians = [(median_or_none(r[which] if r else None for r in limits[(i, threads)]), threads)
                   for threads in ("slice", "frame")]
        return min(((m, t) for m, t in medians if m is not None), default=(None, "none"))

    print("\n%s: %d frames, key frames at %s s" % (
        name, len(times), ", ".join("%.2f" % k for k in keys[:6]) + (", ..." if len(keys) > 6 else "")))
    print("%-10s %7s %8s %8s %8s %8s %9s %6s  %s" % (
        "request", "at s", "probe", "frame", "sum", "limit", "ffmpeg-ss", "ratio", "goal"))
    for spot, i in spots.items():
        probe_ms = median_or_none(s[0] if s else None for s in helper[spot])
        frame_ms = median_or_none(s[1] if s else None for s in helper[spot])
        total = median_or_none(s[0] + s[1] if s else None for s in helper[spot])
        bound, threads = limit(i, 0)
        ratio, goal = verdict(total, bound, 1.25, "sum against open->frame (%s)" % threads)
        print("%-10s %7.3f %8s %8s %8s %8s %9s %6s  %s" % (
            "first " + spot, times[i], ms(probe_ms), ms(frame_ms), ms(total), ms(bound),
            ms(statistics.median(ss[i])), ratio, goal))
    bound, threads = limit(jump, 1)
    jumped = median_or_none(jumps)
    ratio, goal = verdict(jumped, bound, 1.25, "against seek->frame (%s)" % threads)
    print("%-10s %7.3f %8s %8s %8s %8s %9s %6s  %s" % (
        "jump", times[jump], "", ms(jumped), "", ms(bound), ms(statistics.median(ss[jump])), ratio, goal))
    played = median_or_none(plays)
    back = median_or_none(backs)
    ratio, goal = verdict(back, played, 2, "against play p50 %s ms (from %.3f s)" % (ms(played), times[play]))
    print("%-10s %7.3f %8s %8s %8s %8s %9s %6s  %s" % (
        "step back", times[play + 13], "", ms(back), "", "", ms(statistics.median(ss[play + 13])), ratio, goal))
    # What the limit leaves out and every reply pays: its bytes through the
    # pipe, here from a process that does nothing else.
    size = reply_size(path, problems)
    if size:
        print("%-10s %7s %8s %8s  (the reply's %.1f MB alone through the pipe, p50)" % (
            "pipe", "", "", ms(statistics.median(p(pipe_alone(size), 0.5) for _ in range(rounds))), size / 1e6))
    problems.show()
    sys.stdout.flush()


# ---------------------------------------------------------------- import

# 1080p kinds first, then the 4K movies, so that the helper's movie cache
# (9 entries) ends full of 4K movies: the most its peak and settled memory
# can hold after an import.
IMPORT_1080P = ["h264-gop250", "hevc-gop250", "camera", "hlg", "prores", "vp9", "av1", "dolby-vision"]
IMPORT_4K = 12
IMPORT_CLIPS = 30


def import_clips(found):
    """30 distinct files copied from the footage into --media/import."""
    folder = os.path.join(editor_sides.MEDIA, "import")
    os.makedirs(folder, exist_ok=True)
    kinds = [k for k in IMPORT_1080P if k in found]
    names = [kinds[i % len(kinds)] for i in range(IMPORT_CLIPS - IMPORT_4K)] + ["h264-4k-portrait"] * IMPORT_4K
    clips = []
    for number, kind in enumerate(names, 1):
        source = found[kind]
        clip = os.path.join(folder, "clip-%02d-%s%s" % (number, kind, os.path.splitext(source)[1]))
        if not os.path.exists(clip):
            shutil.copyfile(source, clip + ".part")
            os.rename(clip + ".part", clip)
        clips.append(clip)
    return clips


def import_requests(clips):
    """Per clip: a probe, then the frames at 0 %, 50 % and 90 % of it."""
    plan = []
    for clip in clips:
        times = frame_times(clip)
        n = len(times)
        plan.append((clip, [times[0], times[min(n - 1, n // 2)], times[min(n - 1, int(n * 0.9))]]))
    return plan


def import_helper(plan, problems):
    """Wall time of the whole import in one helper, its peak resident memory
    when the last reply is in and its resident memory one second later."""
    session = Session(settle=0.3)
    start = time.perf_counter()
    failed = 0
    for clip, spots in plan:
        for request in [{"op": "probe", "path": clip}] + [{"op": "frame", "path": clip, "time": t} for t in spots]:
            try:
                session.ask(request)
            except RuntimeError as error:
                failed += 1
                problems.add("%s: %s" % (os.path.basename(clip), error))
                if session.process.poll() is not None:
                    problems.add(session.close())
                    return None, None, None, failed
    spent = time.perf_counter() - start
    peak = session.status("VmHWM")
    time.sleep(1)
    settled = session.status("VmRSS")
    problems.add(session.close())
    return spent, peak, settled, failed


def import_ffmpeg(plan):
    start = time.perf_counter()
    for clip, spots in plan:
        subprocess.run(["ffprobe", "-v", "error", "-show_streams", clip], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        for t in spots:
            ffmpeg_ss(clip, t)
    return time.perf_counter() - start


def import_figure(found, rounds):
    clips = import_clips(found)
    plan = import_requests(clips)
    problems = Problems()
    helper, other, ratios, peaks, settles, failures = [], [], [], [], [], []
    for _ in range(rounds):
        spent, peak, settled, failed = import_helper(plan, problems)
        ffmpeg_spent = import_ffmpeg(plan)
        failures.append(failed)
        if spent is None:
            continue
        helper.append(spent)
        other.append(ffmpeg_spent)
        ratios.append(spent / ffmpeg_spent)
        peaks.append(peak)
        settles.append(settled)
    fours = sum("4k" in c for c in clips)
    print("\nimport: %d clips (%d of them 4K), probe + frames at 0 %%, 50 %%, 90 %% each, one helper session"
          % (len(clips), fours))
    if not helper:
        print("  no complete round")
    else:
        ratio = statistics.median(ratios)
        print("  helper %.2f s, ffprobe + ffmpeg -ss per frame %.2f s, ratio %.3f (goal <= 0.4: %s)" % (
            statistics.median(helper), statistics.median(other), ratio, "met" if ratio <= 0.4 else "MISSED"))
        peak, settled = max(peaks), statistics.median(settles)
        print("  peak resident %.0f MB (goal <= 2000: %s); one second after the last reply %.0f MB "
              "(goal <= 150 + 256: %s)" % (peak / 1e6, "met" if peak <= 2e9 else "MISSED", settled / 1e6,
                                         "met" if settled <= 406e6 else "MISSED"))
    if any(failures):
        print("  failed requests per round: %s" % ", ".join(map(str, failures)))
    problems.show()
    sys.stdout.flush()
