#!/usr/bin/python3
"""Computes the turn model's log-mel input with numpy, independently of the program: a real FFT
in double precision and a Slaney mel filter bank built from the mel formulas.

usage: turn_features.py IN OUT  (IN: float32 samples at 16 kHz; OUT: 80 x 800 float32, band-major)
"""
import sys

import numpy as np

N_FFT, HOP, BANDS, FRAMES, SAMPLES = 400, 160, 80, 800, 128000


def mel(f):
    f = np.asarray(f, dtype=np.float64)
    return np.where(f < 1000, f * 3 / 200, 15 + np.log(np.maximum(f, 1e-9) / 1000) / (np.log(6.4) / 27))


def hz(m):
    m = np.asarray(m, dtype=np.float64)
    return np.where(m < 15, m * 200 / 3, 1000 * np.exp((m - 15) * (np.log(6.4) / 27)))


def filters():
    points = hz(np.linspace(0, mel(8000), BANDS + 2))
    bins = np.fft.rfftfreq(N_FFT, 1 / 16000)
    rise = (bins[None, :] - points[:-2, None]) / (points[1:-1] - points[:-2])[:, None]
    fall = (points[2:, None] - bins[None, :]) / (points[2:] - points[1:-1])[:, None]
    weights = np.maximum(0, np.minimum(rise, fall))
    return weights * (2 / (points[2:] - points[:-2]))[:, None]


def main():
    x = np.fromfile(sys.argv[1], dtype=np.float32).astype(np.float64)
    x = x[-SAMPLES:]
    buf = np.zeros(SAMPLES)
    buf[SAMPLES - len(x):] = x
    buf = (buf - buf.mean()) / np.sqrt(buf.var() + 1e-7)
    padded = np.pad(buf, N_FFT // 2, mode="reflect")
    window = 0.5 - 0.5 * np.cos(2 * np.pi * np.arange(N_FFT) / N_FFT)
    frames = np.stack([padded[t * HOP:t * HOP + N_FFT] * window for t in range(FRAMES)])
    power = np.abs(np.fft.rfft(frames, axis=1)) ** 2  # (800, 201)
    logmel = np.log10(np.maximum(filters() @ power.T, 1e-10))  # (80, 800)
    logmel = (np.maximum(logmel, logmel.max() - 8) + 4) / 4
    logmel.astype(np.float32).tofile(sys.argv[2])


main()
