"""Fills the palette of the cove drawing for the day or the night version and prints the SVG."""
import random
import sys

DAY = {
    "SKY_TOP": "#a9d8ee", "SKY_BOTTOM": "#eef7f3", "SEA_TOP": "#7cc4cf", "SEA_BOTTOM": "#2f86a3",
    "GLOW": "#fff1c4", "HILL_FAR": "#b4dbd0", "HILL_NEAR": "#8cc3b5", "WAVE": "#ffffff",
    "CLIFF": "#5f9c8c", "CLIFF_NEAR": "#467f71", "GRASS": "#9fd08a",
    "FUR": "#8a5a3b", "FUR_DARK": "#6b432b", "BELLY": "#c0916a", "FACE": "#e2c19f",
    "WHISKER": "#ffffff", "BLUSH": "#f29a8a", "SHELL": "#f6b7a4", "SHELL_LINE": "#d9846f",
}
NIGHT = {
    "SKY_TOP": "#08142a", "SKY_BOTTOM": "#223a5c", "SEA_TOP": "#1f4566", "SEA_BOTTOM": "#0a1c31",
    "GLOW": "#e8e3c4", "HILL_FAR": "#1f3650", "HILL_NEAR": "#182c43", "WAVE": "#c9dcf0",
    "CLIFF": "#132739", "CLIFF_NEAR": "#0d1d2c", "GRASS": "#2f5a4d",
    "FUR": "#6e4a34", "FUR_DARK": "#52341f", "BELLY": "#9c7657", "FACE": "#c4a384",
    "WHISKER": "#e6eefa", "BLUSH": "#d58476", "SHELL": "#e4a797", "SHELL_LINE": "#b9735f",
}


def stars():
    rng = random.Random(7)
    dots = []
    for _ in range(90):
        x, y = rng.uniform(0, 1440), rng.uniform(0, 370)
        r = rng.choice([0.9, 1.2, 1.5, 2.1])
        o = rng.uniform(0.35, 0.95)
        dots.append(f'<circle cx="{x:.0f}" cy="{y:.0f}" r="{r}" fill="#ffffff" opacity="{o:.2f}"/>')
    return "\n  ".join(dots)


def main():
    template = open(sys.argv[1], encoding="utf-8").read()
    night = sys.argv[2] == "night"
    palette = dict(NIGHT if night else DAY)
    if night:
        palette["STARS"] = stars()
        palette["LIGHT"] = ('<mask id="crescent"><circle cx="300" cy="318" r="46" fill="#fff"/>'
                            '<circle cx="324" cy="302" r="40" fill="#000"/></mask>'
                            '<circle cx="300" cy="318" r="46" fill="#f3efd9" mask="url(#crescent)"/>')
        palette["EXTRA"] = ('<g fill="#ffe9a8"><circle cx="600" cy="380" r="2.4" opacity="0.8"/>'
                            '<circle cx="1330" cy="360" r="3" opacity="0.9"/>'
                            '<circle cx="1352" cy="352" r="2" opacity="0.7"/></g>')
    else:
        palette["STARS"] = ""
        palette["LIGHT"] = '<circle cx="300" cy="318" r="54" fill="#ffe39b"/>'
        palette["EXTRA"] = ('<g stroke="#4d6d7a" stroke-width="3" fill="none" stroke-linecap="round" opacity="0.7">'
                            '<path d="M610 300 q10 -9 20 0 q10 -9 20 0"/><path d="M668 330 q7 -6 14 0 q7 -6 14 0"/>'
                            '<path d="M1180 262 q8 -7 16 0 q8 -7 16 0"/></g>')
    for key, value in palette.items():
        template = template.replace("@" + key + "@", value)
    sys.stdout.write(template)


main()
