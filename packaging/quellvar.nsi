; The Windows installer: for the current user only, without elevation, into
; %LOCALAPPDATA%\Programs\Quellvar unless the player picks another folder.
; scripts/windows-installer.sh compiles it:
;   makensis -DSTAGE=<folder holding quellvar.exe, quellvar-app.exe, assets\ and lib\>
;            -DOUTFILE=<installer> -DVERSION=<x.y.z> -DSIGN=<signing script>
; SIGN signs a file in place, or leaves it as it is when the build has no
; certificate; it runs on the uninstaller before it is packed and on the
; finished installer.
; The program is 64-bit; so is the installer, and so are its registry and folders.
Target amd64-unicode
ManifestDPIAware true
RequestExecutionLevel user
SetCompressor /SOLID lzma

!include MUI2.nsh
!include FileFunc.nsh
!include LogicLib.nsh

!define NAME "Quellvar"
!define PUBLISHER "Quellvar"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\Quellvar"

Name "${NAME}"
OutFile "${OUTFILE}"
InstallDir "$LOCALAPPDATA\Programs\Quellvar"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
BrandingText "${NAME} ${VERSION}"

!uninstfinalize '"${SIGN}" "%1"'
!finalize '"${SIGN}" "%1"'

VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=0 "ProductName" "${NAME}"
VIAddVersionKey /LANG=0 "CompanyName" "${PUBLISHER}"
VIAddVersionKey /LANG=0 "FileDescription" "Instalador de ${NAME}"
VIAddVersionKey /LANG=0 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=0 "LegalCopyright" "${PUBLISHER}"

!define MUI_ICON "${STAGE}\assets\icon.ico"
!define MUI_UNICON "${STAGE}\assets\icon.ico"
!define MUI_ABORTWARNING
!define MUI_FINISHPAGE_RUN "$INSTDIR\quellvar.exe"
!define MUI_FINISHPAGE_RUN_TEXT "Abrir ${NAME}"

!define MUI_PAGE_CUSTOMFUNCTION_LEAVE CheckFolder
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Spanish"

; The launcher writes its game and state beside itself, so the folder must be
; one the player can write to without elevation.
Function CheckFolder
  ClearErrors
  CreateDirectory "$INSTDIR"
  FileOpen $0 "$INSTDIR\.quellvar-write-test" w
  ${If} ${Errors}
    MessageBox MB_ICONEXCLAMATION|MB_OK "No se puede escribir en $INSTDIR. Elige una carpeta tuya."
    Abort
  ${EndIf}
  FileClose $0
  Delete "$INSTDIR\.quellvar-write-test"
FunctionEnd

; Removes what the install log in $INSTDIR names, one path a line, relative
; to $INSTDIR: files, then folders (their names end in "\", the deepest
; first), each folder only once it is empty. The player's own files, in the
; same folders or not, stay, and so do the folders that hold them. A line
; that could name anything outside $INSTDIR, or more than one file
; (Delete and RMDir take "*" and "?" as wildcards), is passed over: the
; log lies where the player can write.
!macro RemoveLogged un
Function ${un}RemoveLogged
  ClearErrors
  FileOpen $0 "$INSTDIR\quellvar-install.log" r
  IfErrors done
  next:
    ClearErrors
    FileRead $0 $1
    IfErrors close
    strip:
      StrCpy $2 $1 1 -1
      ${If} $2 == "$\n"
      ${OrIf} $2 == "$\r"
        StrCpy $1 $1 -1
        Goto strip
      ${EndIf}
    StrCmp $1 "" next
    StrCpy $2 $1 1
    StrCmp $2 "\" next
    StrCmp $2 "/" next
    StrLen $3 $1
    StrCpy $4 0
    scan:
      IntCmp $4 $3 scanned
      StrCpy $2 $1 2 $4
      StrCmp $2 ".." next
      StrCpy $2 $1 1 $4
      StrCmp $2 ":" next
      StrCmp $2 "*" next
      StrCmp $2 "?" next
      IntOp $4 $4 + 1
      Goto scan
    scanned:
    StrCpy $2 $1 1 -1
    ${If} $2 == "\"
      StrCpy $1 $1 -1
      RMDir "$INSTDIR\$1"
    ${Else}
      Delete "$INSTDIR\$1"
    ${EndIf}
    Goto next
  close:
    FileClose $0
  done:
FunctionEnd
!macroend
!insertmacro RemoveLogged ""
!insertmacro RemoveLogged "un."

Section "Quellvar" SecMain
  SetOutPath "$INSTDIR"
  ; What an earlier installer laid down goes first, by its own list, so no
  ; stale script library outlives it; nothing else in the folder is touched.
  Call RemoveLogged
  ; quellvar.exe, what the shortcuts name, starts the launcher's program
  ; quellvar-app.exe and stands in for it.
  File "${STAGE}\quellvar.exe"
  File "${STAGE}\quellvar-app.exe"
  File /r "${STAGE}\assets"
  File /r "${STAGE}\lib"
  File "${STAGE}\quellvar-install.log"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The shortcuts' working folder is the current output folder: the
  ; launcher keeps its state in the folder it starts in.
  SetOutPath "$INSTDIR"
  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\quellvar.exe" "" "$INSTDIR\quellvar.exe" 0
  CreateShortcut "$DESKTOP\${NAME}.lnk" "$INSTDIR\quellvar.exe" "" "$INSTDIR\quellvar.exe" 0

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "${PUBLISHER}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\quellvar.exe,0"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
  SectionGetSize ${SecMain} $0
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "EstimatedSize" $0
SectionEnd

; Only what the installer and the launcher made: a file of the player's own
; in the folder stays, and so does the folder then.
Section "Uninstall"
  Delete "$SMPROGRAMS\${NAME}.lnk"
  Delete "$DESKTOP\${NAME}.lnk"

  Call un.RemoveLogged
  Delete "$INSTDIR\quellvar-install.log"

  ; The launcher's game and state, where the launcher has run: it takes its
  ; lock there at every start.
  ${If} ${FileExists} "$INSTDIR\.game_data.lock"
    RMDir /r "$INSTDIR\.game_data"
    RMDir /r "$INSTDIR\.game_data.staging"
    RMDir /r "$INSTDIR\.game_data.cut"
    !macro DropState name
      Delete "$INSTDIR\${name}"
      Delete "$INSTDIR\${name}.tmp"
    !macroend
    !insertmacro DropState ".game_data.journal"
    !insertmacro DropState ".game_data.record"
    !insertmacro DropState ".game_data.staging.record"
    !insertmacro DropState ".game_data.staging.drop"
    !insertmacro DropState ".game_data.staging.parts"
    !insertmacro DropState ".game_data.staging.program"
    !insertmacro DropState ".game_data.serial"
    !insertmacro DropState ".game_data.program"
    !insertmacro DropState ".game_data.texts"
    !insertmacro DropState "update.zip"
    !insertmacro DropState "update.zip.resume"
    !insertmacro DropState ".quellvar.settings"
    !insertmacro DropState ".game_data.lock"
  ${EndIf}
  ; The launcher's own update's state, where it has updated itself: it takes
  ; its lock there whenever it looks at its own build.
  ${If} ${FileExists} "$INSTDIR\.quellvar.lock"
    RMDir /r "$INSTDIR\.quellvar.staging"
    RMDir /r "$INSTDIR\.quellvar.old"
    RMDir /r "$INSTDIR\.quellvar.trash"
    RMDir /r "$INSTDIR\.quellvar.cut"
    !insertmacro DropState ".quellvar.journal"
    !insertmacro DropState ".quellvar.record"
    !insertmacro DropState ".quellvar.staging.record"
    !insertmacro DropState ".quellvar.staging.drop"
    !insertmacro DropState ".quellvar.staging.parts"
    !insertmacro DropState ".quellvar.zip"
    !insertmacro DropState ".quellvar.zip.resume"
    !insertmacro DropState ".quellvar.trial"
    !insertmacro DropState ".quellvar.refused"
    !insertmacro DropState ".quellvar.tries"
    !insertmacro DropState ".quellvar.trying"
    !insertmacro DropState ".quellvar.serial"
    !insertmacro DropState ".quellvar.lock"
  ${EndIf}

  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
SectionEnd
