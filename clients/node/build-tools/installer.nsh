; kavrel-client's part of an electron-builder NSIS installer (nsis.include,
; with createDesktopShortcut, createStartMenuShortcut and runAfterFinish set
; to false): every shortcut, and the start at the end of an interactive
; install, goes through kavrel-client, which checks Kavrel and gives it its
; launch token. A shortcut to Kavrel's executable starts an app that can
; read nothing.
;
; File types and URL schemes (kavrel://) open through kavrel-client too, with
; what they open after a "--": `kavrel-client ... -- "%1"` hands it to Kavrel
; as an argument that Chromium never reads as a switch. The app's own
; nsis.include defines which, and includes this file:
;   !macro kavrelAssociations
;     !insertmacro kavrelProtocol "kavrel" "Kavrel link"
;     !insertmacro kavrelFileType "kav" "Kavrel.Document" "Kavrel document"
;   !macroend
; customInstall registers them (SHCTX: HKCU for a per-user install, HKLM for
; a per-machine one) and customUnInstall removes them.

; A handler starts in no particular folder: absolute paths, quoted.
!define KAVREL_HANDLER `"$INSTDIR\kavrel-client.exe" -method verify-kavrel -key "$INSTDIR\keys" -asar "$INSTDIR\resources\app.asar" -bin "$INSTDIR\${APP_EXECUTABLE_FILENAME}" -next "$INSTDIR\update" -- "%1"`

!macro kavrelProtocol SCHEME DESCRIPTION
  !ifdef KAVREL_UNREGISTER
    DeleteRegKey SHCTX "Software\Classes\${SCHEME}"
  !else
    WriteRegStr SHCTX "Software\Classes\${SCHEME}" "" "URL:${DESCRIPTION}"
    WriteRegStr SHCTX "Software\Classes\${SCHEME}" "URL Protocol" ""
    WriteRegStr SHCTX "Software\Classes\${SCHEME}\DefaultIcon" "" "$INSTDIR\${APP_EXECUTABLE_FILENAME},0"
    WriteRegStr SHCTX "Software\Classes\${SCHEME}\shell\open\command" "" `${KAVREL_HANDLER}`
  !endif
!macroend

!macro kavrelFileType EXT CLASS DESCRIPTION
  !ifdef KAVREL_UNREGISTER
    DeleteRegKey SHCTX "Software\Classes\${CLASS}"
    ; The extension only while it still names this class.
    Push $0
    ReadRegStr $0 SHCTX "Software\Classes\.${EXT}" ""
    ${if} $0 == "${CLASS}"
      DeleteRegValue SHCTX "Software\Classes\.${EXT}" ""
      DeleteRegKey /ifempty SHCTX "Software\Classes\.${EXT}"
    ${endIf}
    Pop $0
  !else
    WriteRegStr SHCTX "Software\Classes\.${EXT}" "" "${CLASS}"
    WriteRegStr SHCTX "Software\Classes\${CLASS}" "" "${DESCRIPTION}"
    WriteRegStr SHCTX "Software\Classes\${CLASS}\DefaultIcon" "" "$INSTDIR\${APP_EXECUTABLE_FILENAME},0"
    WriteRegStr SHCTX "Software\Classes\${CLASS}\shell\open\command" "" `${KAVREL_HANDLER}`
  !endif
!macroend

!macro kavrelShortcut LINK
  SetOutPath "$INSTDIR" ; the shortcut's start-in folder: the paths are relative to it
  CreateShortCut "${LINK}" "$INSTDIR\kavrel-client.exe" \
    "-method verify-kavrel -key keys -asar resources\app.asar -bin $\"${APP_EXECUTABLE_FILENAME}$\" -next update" \
    "$INSTDIR\${APP_EXECUTABLE_FILENAME}" 0 SW_SHOWMINIMIZED
!macroend

!macro customInstall
  ; The pending-update folder. A pair an older release left there is not
  ; newer, so no launch installs it; it only takes disk space. The manifest
  ; goes first, so that nothing installs from a half-removed pair.
  CreateDirectory "$INSTDIR\update"
  Delete "$INSTDIR\update\asar.key"
  Delete "$INSTDIR\update\app.asar"

  !insertmacro kavrelShortcut "$SMPROGRAMS\${SHORTCUT_NAME}.lnk"
  ; The usual opt-out: !define KAVREL_NO_DESKTOP_SHORTCUT before including.
  !ifndef KAVREL_NO_DESKTOP_SHORTCUT
    !insertmacro kavrelShortcut "$DESKTOP\${SHORTCUT_NAME}.lnk"
  !endif

  !ifmacrodef kavrelAssociations
    !insertmacro kavrelAssociations
    ; SHCNE_ASSOCCHANGED: Explorer reads the associations again.
    System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
  !endif

  ; A start that electron-builder makes itself (an updater's "run after
  ; install") adds arguments of its own, which kavrel-client would refuse:
  ; it starts the executable, and the app sends that start through the
  ; client (relaunch(), clients/node/docs/restarting.md).
  StrCpy $launchLink "$INSTDIR\${APP_EXECUTABLE_FILENAME}"
  ${ifNot} ${Silent}
    ${StdUtils.ExecShellAsUser} $0 "$SMPROGRAMS\${SHORTCUT_NAME}.lnk" "open" ""
  ${endIf}
!macroend

!macro customUnInstall
  ; An update runs the old uninstaller first; the shortcuts stay for it.
  ${ifNot} ${isUpdated}
    Delete "$SMPROGRAMS\${SHORTCUT_NAME}.lnk"
    Delete "$DESKTOP\${SHORTCUT_NAME}.lnk"
    !ifmacrodef kavrelAssociations
      !define KAVREL_UNREGISTER
      !insertmacro kavrelAssociations
      !undef KAVREL_UNREGISTER
      System::Call 'shell32::SHChangeNotify(i 0x08000000, i 0, p 0, p 0)'
    !endif
  ${endIf}
!macroend
