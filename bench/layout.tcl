# The launcher's window drawn by plain wish: the same size, colours, fonts,
# widgets and banner picture, nothing else (no network, no worker). The
# benchmark times how soon it is on screen against the launcher's.
wm title . Quellvar
wm geometry . 850x600
. configure -bg #1a1a2e
wm resizable . 0 0
ttk::style theme use alt
ttk::style configure Vertical.TScrollbar -troughcolor #1a1a2e -background #e94560 \
    -arrowcolor #ffffff -width 15
frame .banner -width 400 -height 480 -bg #16213e -highlightthickness 2 \
    -highlightbackground #e94560 -highlightcolor #e94560
place .banner -x 20 -y 20
image create photo banner -format png -file assets/img.png
label .banner.img -image banner -bg #16213e
place .banner.img -relx 0.5 -rely 0.5 -anchor center
frame .card -bg #16213e -highlightthickness 1 -highlightbackground #e94560 \
    -highlightcolor #e94560
place .card -x 440 -y 20 -width 390 -height 480
frame .card.c -bg #1a1a2e
pack .card.c -fill both -expand 1 -padx 2 -pady 2
ttk::scrollbar .card.c.sb -orient vertical -style Vertical.TScrollbar \
    -command {.card.c.canvas yview}
pack .card.c.sb -side right -fill y
canvas .card.c.canvas -bg #1a1a2e -highlightthickness 0 -yscrollcommand {.card.c.sb set}
pack .card.c.canvas -side left -fill both -expand 1
frame .card.c.canvas.inner -bg #1a1a2e
.card.c.canvas create window 0 0 -window .card.c.canvas.inner -anchor nw -width 355
foreach {n title} {0 NOTICIAS 1 {PATCH NOTES} 2 PRÓXIMAMENTE} {
    label .card.c.canvas.inner.t$n -text $title -fg #e94560 -bg #1a1a2e -font {Arial 12 bold}
    pack .card.c.canvas.inner.t$n -anchor w -padx 10 -pady {5 5}
    frame .card.c.canvas.inner.s$n -bg #1a1a2e
    pack .card.c.canvas.inner.s$n -anchor w -fill x -padx 15 -pady {0 15}
}
set status Conectando...
label .status -textvariable status -fg #ffffff -bg #1a1a2e -font {Arial 10}
place .status -x 20 -y 515
ttk::style configure TProgressbar -thickness 20 -troughcolor #16213e -background #e94560
ttk::progressbar .pbar -orient horizontal -style TProgressbar -variable progress -maximum 100
place .pbar -x 20 -y 540 -width 600 -height 25
button .start -text "GAME START" -bg #444 -fg #ffffff -activebackground #ed6a80 \
    -activeforeground #ffffff -font {Arial 16 bold} -state disabled -cursor hand2
place .start -x 640 -y 515 -width 190 -height 60
