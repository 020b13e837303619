# SPDX-License-Identifier: MIT
# The plot of make bench, from the data that ivadi-bench and usb_bench.py
# write: MB/s against request size over a UNIX socket link (ivadi-serve and
# the raw responder), and over the emulated USB adapter in the bus model's
# virtual time (ivadi-serve and the bus's own limit, before and after, on the
# usb and d2xx links, for the client that answers 0.2 ms after each reply
# with whole requests) with each case's ratio to that limit.
#   gnuplot -e "datafile='DAT'; usbfile='DAT'; outfile='PNG'; cores='N'" bench/throughput.gp
set terminal pngcairo size 900,1000 font ",11"
set output outfile
set multiplot

set origin 0, 0.45
set size 1, 0.55
set title "Read throughput over a UNIX socket link (" . cores . " cores)"
set xlabel "request size"
set ylabel "MB/s (median of rounds)"
set logscale x 2
set logscale y 10
set grid xtics ytics mytics
set key top left
set xrange [256:2147483648]
set yrange [*:*]
plot datafile index 0 using 1:2:xtic(4) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "ivadi-serve, sequential", \
     datafile index 0 using 1:3 with linespoints lw 2 pt 5 dt 2 lc rgb "#ff7f0e" title "raw responder, sequential", \
     datafile index 1 using 1:2 with points pt 9 ps 1.8 lc rgb "#1f77b4" title "ivadi-serve, random 4 KiB", \
     datafile index 1 using 1:3 with points pt 11 ps 1.8 lc rgb "#ff7f0e" title "raw responder, random 4 KiB"

set origin 0, 0
set size 0.55, 0.45
set title "Over the emulated full-speed USB adapter, the transfer scheme alone\n(client: 0.2 ms, whole requests)"
set ylabel "MB/s (the bus model's time)"
set xrange [256:2097152]
set logscale y 10
set key bottom right font ",9"
plot usbfile index 0 using 1:2:xtic(5) with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "usb, after", \
     usbfile index 0 using 1:3 with linespoints lw 1 pt 6 dt 2 lc rgb "#1f77b4" title "usb, before", \
     usbfile index 1 using 1:2 with linespoints lw 2 pt 5 lc rgb "#ff7f0e" title "d2xx, after", \
     usbfile index 1 using 1:3 with linespoints lw 1 pt 4 dt 2 lc rgb "#ff7f0e" title "d2xx, before", \
     usbfile index 0 using 1:4 with lines lw 2 dt 3 lc rgb "#2ca02c" title "the bus's limit"

unset logscale
set xrange [*:*]
set yrange [*:*]
stats usbfile index 3 using 1:2 nooutput
usb_idle = STATS_min_x
usb_idle_before = STATS_min_y
stats usbfile index 3 using 3:4 nooutput
set origin 0.55, 0
set size 0.45, 0.45
set title sprintf("Ratio to the bus's limit\nidle wake-ups/s: usb %.0f (%.0f), d2xx %.0f (%.0f)", usb_idle, usb_idle_before, STATS_min_x, STATS_min_y)
unset logscale
set xrange [-0.6:4.6]
set yrange [0:1.3]
set xlabel ""
set ylabel "measured / limit"
set style fill solid 0.7
set boxwidth 0.18
set key top left horizontal maxrows 2 font ",9"
plot usbfile index 2 using ($1-0.27):2:xtic(6) with boxes lc rgb "#1f77b4" title "usb, after", \
     usbfile index 2 using ($1-0.09):3 with boxes lc rgb "#aec7e8" title "usb, before", \
     usbfile index 2 using ($1+0.09):4 with boxes lc rgb "#ff7f0e" title "d2xx, after", \
     usbfile index 2 using ($1+0.27):5 with boxes lc rgb "#ffbb78" title "d2xx, before", \
     0.97 with lines dt 2 lc rgb "#d62728" notitle
unset multiplot
