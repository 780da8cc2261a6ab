// Generated from the application's command list. Do not edit by hand.

export type Result<T, E> = { status: "ok"; data: T } | { status: "error"; error: E };

export type Invoke = (command: string, args?: Record<string, unknown>) => Promise<unknown>;
export type Unlisten = () => void;
export type Listen = (event: string, handler: (payload: unknown) => void) => Promise<Unlisten>;

export function createCommands(invoke: Invoke) {
  return {
    async changeBinding(id: string, binding: string): Promise<Result<BindingResponse, string>> {
      try {
        return { status: "ok", data: (await invoke("change_binding", { id, binding })) as BindingResponse };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async resetBinding(id: string): Promise<Result<BindingResponse, string>> {
      try {
        return { status: "ok", data: (await invoke("reset_binding", { id })) as BindingResponse };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeShortcutActivationSetting(activation: ShortcutActivation): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_shortcut_activation_setting", { activation })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeHoldThresholdMsSetting(ms: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_hold_threshold_ms_setting", { ms })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAudioFeedbackSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_audio_feedback_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAudioFeedbackVolumeSetting(volume: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_audio_feedback_volume_setting", { volume })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeSoundThemeSetting(theme: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_sound_theme_setting", { theme })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeThemeSetting(theme: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_theme_setting", { theme })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeStartHiddenSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_start_hidden_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAutostartSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_autostart_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeTranslateToEnglishSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_translate_to_english_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeSelectedLanguageSetting(language: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_selected_language_setting", { language })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeOverlayPositionSetting(position: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_overlay_position_setting", { position })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeOverlayStyleSetting(style: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_overlay_style_setting", { style })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeDebugModeSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_debug_mode_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeWordCorrectionThresholdSetting(threshold: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_word_correction_threshold_setting", { threshold })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeExtraRecordingBufferSetting(ms: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_extra_recording_buffer_setting", { ms })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changePasteDelayMsSetting(ms: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_paste_delay_ms_setting", { ms })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changePasteDelayAfterMsSetting(ms: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_paste_delay_after_ms_setting", { ms })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeReliablePasteSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_reliable_paste_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changePasteMethodSetting(method: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_paste_method_setting", { method })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getAvailableTypingTools(): Promise<string[]> {
      return (await invoke("get_available_typing_tools")) as string[];
    },
    async changeTypingToolSetting(tool: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_typing_tool_setting", { tool })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeExternalScriptPathSetting(path: string | null): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_external_script_path_setting", { path })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeClipboardHandlingSetting(handling: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_clipboard_handling_setting", { handling })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAutoSubmitSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_auto_submit_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAutoSubmitKeySetting(key: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_auto_submit_key_setting", { key })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changePostProcessEnabledSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_post_process_enabled_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeExperimentalEnabledSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_experimental_enabled_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changePostProcessBaseUrlSetting(providerId: string, baseUrl: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_post_process_base_url_setting", { providerId, baseUrl })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changePostProcessApiKeySetting(providerId: string, apiKey: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_post_process_api_key_setting", { providerId, apiKey })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changePostProcessModelSetting(providerId: string, model: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_post_process_model_setting", { providerId, model })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async setPostProcessProvider(providerId: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("set_post_process_provider", { providerId })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async fetchPostProcessModels(providerId: string): Promise<Result<string[], string>> {
      try {
        return { status: "ok", data: (await invoke("fetch_post_process_models", { providerId })) as string[] };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async addPostProcessPrompt(name: string, prompt: string): Promise<Result<LLMPrompt, string>> {
      try {
        return { status: "ok", data: (await invoke("add_post_process_prompt", { name, prompt })) as LLMPrompt };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async updatePostProcessPrompt(id: string, name: string, prompt: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("update_post_process_prompt", { id, name, prompt })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async deletePostProcessPrompt(id: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("delete_post_process_prompt", { id })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async setPostProcessSelectedPrompt(id: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("set_post_process_selected_prompt", { id })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async updateCustomWords(words: string[]): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("update_custom_words", { words })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Saves the personal dictionary (Velto). Rules are trimmed, rules without a `from`
     * phrase are dropped, over-long phrases are rejected, and a repeated `from` phrase
     * (ignoring case) keeps its last definition.
     */
    async updateWordReplacements(replacements: WordReplacement[]): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("update_word_replacements", { replacements })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Saves the spoken snippets (Velto). Triggers are tidied like dictionary phrases,
     * snippets without a trigger or an expansion are dropped, over-long ones are
     * rejected, and a repeated trigger (ignoring case) keeps its last definition.
     */
    async updateSnippets(snippets: Snippet[]): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("update_snippets", { snippets })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerGetSettings(): Promise<NotetakerSettings> {
      return (await invoke("notetaker_get_settings")) as NotetakerSettings;
    },
    async notetakerSaveSettings(settings: NotetakerSettings): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_save_settings", { settings })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerStatus(): Promise<NotetakerStatus> {
      return (await invoke("notetaker_status")) as NotetakerStatus;
    },
    async notetakerStart(title: string | null): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_start", { title })) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Start recording for a calendar meeting and open its video link.
     */
    async notetakerJoinAndStart(eventId: string, join: boolean): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_join_and_start", { eventId, join })) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * What "Start Notetaker" on the "Meeting detected" popup does: the same start as
     * the popup's "Start notes", with the note named after the calendar meeting going
     * on now, if any.
     */
    async notetakerStartDetected(): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_start_detected")) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerStop(): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_stop")) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerKeepRecording(): Promise<null> {
      await invoke("notetaker_keep_recording");
      return null;
    },
    async notetakerPause(): Promise<boolean> {
      return (await invoke("notetaker_pause")) as boolean;
    },
    async notetakerResume(): Promise<boolean> {
      return (await invoke("notetaker_resume")) as boolean;
    },
    async perfSnapshot(): Promise<PerfSnapshot> {
      return (await invoke("perf_snapshot")) as PerfSnapshot;
    },
    async notetakerList(query: string | null): Promise<Result<MeetingSummary[], string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_list", { query })) as MeetingSummary[] };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerGet(id: string): Promise<Result<MeetingDetail | null, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_get", { id })) as MeetingDetail | null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerDelete(id: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_delete", { id })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerRename(id: string, title: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_rename", { id, title })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerSummarize(id: string): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_summarize", { id })) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerSummaryAvailable(): Promise<boolean> {
      return (await invoke("notetaker_summary_available")) as boolean;
    },
    async notetakerUpcoming(): Promise<CalendarEvent[]> {
      return (await invoke("notetaker_upcoming")) as CalendarEvent[];
    },
    /**
     * Each stored calendar link with what its last fetch gave, for the settings' rows.
     */
    async notetakerCalendarLinks(): Promise<CalendarLinkState[]> {
      return (await invoke("notetaker_calendar_links")) as CalendarLinkState[];
    },
    async notetakerRefreshCalendar(): Promise<CalendarEvent[]> {
      return (await invoke("notetaker_refresh_calendar")) as CalendarEvent[];
    },
    async notetakerPopupData(): Promise<PopupPayload | null> {
      return (await invoke("notetaker_popup_data")) as PopupPayload | null;
    },
    async notetakerDismissPopup(): Promise<null> {
      await invoke("notetaker_dismiss_popup");
      return null;
    },
    /**
     * Bring the main window forward on the Notetaker page (optionally a meeting).
     */
    async notetakerOpenMain(meetingId: string | null): Promise<null> {
      await invoke("notetaker_open_main", { meetingId });
      return null;
    },
    /**
     * The side panel's state and the transcript so far.
     */
    async notetakerLiveState(): Promise<LiveState> {
      return (await invoke("notetaker_live_state")) as LiveState;
    },
    /**
     * Open the side panel (Dedi Zer "Open notes").
     */
    async notetakerShowPanel(): Promise<null> {
      await invoke("notetaker_show_panel");
      return null;
    },
    async notetakerHidePanel(): Promise<null> {
      await invoke("notetaker_hide_panel");
      return null;
    },
    /**
     * Clicking the Dedi Zer opens the live notes, or puts them away.
     */
    async notetakerTogglePanel(): Promise<null> {
      await invoke("notetaker_toggle_panel");
      return null;
    },
    async dictationCardClose(): Promise<null> {
      await invoke("dictation_card_close");
      return null;
    },
    /**
     * The page measured itself: grow or shrink to fit, keeping the bottom edge
     * on the screen edge.
     */
    async dictationCardFit(height: number): Promise<null> {
      await invoke("dictation_card_fit", { height });
      return null;
    },
    /**
     * The pill was pressed: the next moves are the user's drag.
     */
    async overlayDragStart(): Promise<null> {
      await invoke("overlay_drag_start");
      return null;
    },
    async dictationCardText(): Promise<string | null> {
      return (await invoke("dictation_card_text")) as string | null;
    },
    async notetakerImport(paths: string[]): Promise<ImportReport> {
      return (await invoke("notetaker_import", { paths })) as ImportReport;
    },
    /**
     * Meetings in Wispr Flow not yet imported; `None` = Wispr Flow not found.
     */
    async notetakerWisprPending(): Promise<number | null> {
      return (await invoke("notetaker_wispr_pending")) as number | null;
    },
    async notetakerImportWispr(): Promise<Result<ImportReport, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_import_wispr")) as ImportReport };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerWidgetExpand(expanded: boolean): Promise<null> {
      await invoke("notetaker_widget_expand", { expanded });
      return null;
    },
    /**
     * Folder that holds the notes database, settings and any kept audio.
     */
    async notetakerDataDir(): Promise<string> {
      return (await invoke("notetaker_data_dir")) as string;
    },
    async notetakerOpenDataDir(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_open_data_dir")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * One page of the notes list (filters, sort, full-text search).
     */
    async notetakerListNotes(query: NoteQuery): Promise<Result<NotePage, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_list_notes", { query })) as NotePage };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Everyone in at least one note, for the person filter.
     */
    async notetakerPeople(): Promise<Result<Person[], string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_people")) as Person[] };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerFolders(): Promise<Result<FolderList, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_folders")) as FolderList };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerCreateFolder(name: string): Promise<Result<Folder, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_create_folder", { name })) as Folder };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerRenameFolder(id: string, name: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_rename_folder", { id, name })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async notetakerDeleteFolder(id: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_delete_folder", { id })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Put a note in a folder, or back in no folder with `null`.
     */
    async notetakerMoveNote(id: string, folderId: string | null): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("notetaker_move_note", { id, folderId })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Temporarily unregister all bindings while the user is recording a
     * shortcut in the UI. This avoids firing actions while keys are recorded.
     */
    async suspendAllBindings(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("suspend_all_bindings")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Re-register all bindings after the user has finished recording.
     */
    async resumeAllBindings(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("resume_all_bindings")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeMuteWhileRecordingSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_mute_while_recording_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAppendTrailingSpaceSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_append_trailing_space_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeLazyStreamCloseSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_lazy_stream_close_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeVadEnabledSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_vad_enabled_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeVadBackendSetting(backend: VadBackend): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_vad_backend_setting", { backend })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeFillerWordRemovalEnabledSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_filler_word_removal_enabled_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeChineseScriptSetting(script: ChineseScript): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_chinese_script_setting", { script })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeAppLanguageSetting(language: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_app_language_setting", { language })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeUpdateChecksSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_update_checks_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeShowWhatsNewOnUpdateSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_show_whats_new_on_update_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeWhatsNewLastSeenVersionSetting(version: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_whats_new_last_seen_version_setting", { version })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Change the keyboard implementation with runtime switching.
     * This will unregister all shortcuts from the old implementation,
     * validate shortcuts for the new implementation (resetting invalid ones to defaults),
     * and register them with the new implementation.
     */
    async changeKeyboardImplementationSetting(implementation: string): Promise<Result<ImplementationChangeResult, string>> {
      try {
        return { status: "ok", data: (await invoke("change_keyboard_implementation_setting", { implementation })) as ImplementationChangeResult };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Get the current keyboard implementation
     */
    async getKeyboardImplementation(): Promise<string> {
      return (await invoke("get_keyboard_implementation")) as string;
    },
    async changeShowTrayIconSetting(enabled: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_show_tray_icon_setting", { enabled })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeTranscribeAcceleratorSetting(accelerator: TranscribeAcceleratorSetting): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_transcribe_accelerator_setting", { accelerator })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeOrtAcceleratorSetting(accelerator: OrtAcceleratorSetting): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_ort_accelerator_setting", { accelerator })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async changeTranscribeGpuDevice(device: string | null): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("change_transcribe_gpu_device", { device })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Return which accelerators and GPU devices are available for this build.
     *
     * The first call is dominated by enumerating GPU devices through the speech engine's
     * backends, which loads their libraries and probes the hardware. It runs on a
     * worker thread so the web view stays responsive, beside the compute-device
     * warm-up at start-up.
     */
    async getAvailableAccelerators(): Promise<AvailableAccelerators> {
      return (await invoke("get_available_accelerators")) as AvailableAccelerators;
    },
    /**
     * Start key recording mode
     */
    async startNodraKeysRecording(bindingId: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("start_nodra_keys_recording", { bindingId })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Stop key recording mode
     */
    async stopNodraKeysRecording(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("stop_nodra_keys_recording")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getSecureInputStatus(): Promise<SecureInputStatus> {
      return (await invoke("get_secure_input_status")) as SecureInputStatus;
    },
    async runKeyboardDiagnostic(durationSecs: number | null): Promise<Result<KeyboardDiagnosticReport, string>> {
      try {
        return { status: "ok", data: (await invoke("run_keyboard_diagnostic", { durationSecs })) as KeyboardDiagnosticReport };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async triggerUpdateCheck(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("trigger_update_check")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async showMainWindowCommand(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("show_main_window_command")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async cancelOperation(): Promise<null> {
      await invoke("cancel_operation");
      return null;
    },
    /**
     * The ✓ on the recording pill: stop recording and paste, same as pressing
     * the shortcut again. Does nothing when not recording, so it never starts one.
     */
    async finishRecording(): Promise<null> {
      await invoke("finish_recording");
      return null;
    },
    async isPortable(): Promise<boolean> {
      return (await invoke("is_portable")) as boolean;
    },
    async claudeConnectionStatus(): Promise<Result<ClaudeConnection, string>> {
      try {
        return { status: "ok", data: (await invoke("claude_connection_status")) as ClaudeConnection };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Add (or repoint) the `velto` entry in Claude Desktop's config, keeping
     * everything else in the file. Claude Desktop reads it on its next start.
     */
    async connectClaudeDesktop(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("connect_claude_desktop")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Quit Claude Desktop (if it is open) and open it again, so it loads Velto.
     * macOS only; elsewhere the user restarts it.
     */
    async reopenClaudeDesktop(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("reopen_claude_desktop")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async isUpdateChecksLocked(): Promise<boolean> {
      return (await invoke("is_update_checks_locked")) as boolean;
    },
    async getAppDirPath(): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("get_app_dir_path")) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getAppSettings(): Promise<Result<AppSettings, string>> {
      try {
        return { status: "ok", data: (await invoke("get_app_settings")) as AppSettings };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getDefaultSettings(): Promise<Result<AppSettings, string>> {
      try {
        return { status: "ok", data: (await invoke("get_default_settings")) as AppSettings };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getLogDirPath(): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("get_log_dir_path")) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async setLogLevel(level: LogLevel): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("set_log_level", { level })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async openRecordingsFolder(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("open_recordings_folder")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async openLogDir(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("open_log_dir")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async openAppDataDir(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("open_app_data_dir")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Check if Apple Intelligence is available on this device.
     * Called by the frontend when the user selects Apple Intelligence provider.
     */
    async checkAppleIntelligenceAvailable(): Promise<boolean> {
      return (await invoke("check_apple_intelligence_available")) as boolean;
    },
    /**
     * Initialize the keyboard and text input simulator.
     * Fails while the system refuses simulated input (on macOS: no accessibility permission).
     */
    async initializeInputSimulator(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("initialize_input_simulator")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Initialize keyboard shortcuts.
     * On macOS, this should be called after accessibility permissions are granted.
     * This is idempotent - calling it multiple times is safe.
     */
    async initializeShortcuts(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("initialize_shortcuts")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getAvailableModels(): Promise<Result<ModelInfo[], string>> {
      try {
        return { status: "ok", data: (await invoke("get_available_models")) as ModelInfo[] };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getModelInfo(modelId: string): Promise<Result<ModelInfo | null, string>> {
      try {
        return { status: "ok", data: (await invoke("get_model_info", { modelId })) as ModelInfo | null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async downloadModel(modelId: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("download_model", { modelId })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async deleteModel(modelId: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("delete_model", { modelId })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async cancelDownload(modelId: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("cancel_download", { modelId })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async setActiveModel(modelId: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("set_active_model", { modelId })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getCurrentModel(): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("get_current_model")) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getTranscriptionModelStatus(): Promise<Result<string | null, string>> {
      try {
        return { status: "ok", data: (await invoke("get_transcription_model_status")) as string | null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async isModelLoading(): Promise<Result<boolean, string>> {
      try {
        return { status: "ok", data: (await invoke("is_model_loading")) as boolean };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Re-scan local sources (custom models dir + shared HF cache) for models added
     * since launch
     */
    async rescanLocalModels(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("rescan_local_models")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async updateMicrophoneMode(alwaysOn: boolean): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("update_microphone_mode", { alwaysOn })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getMicrophoneMode(): Promise<Result<boolean, string>> {
      try {
        return { status: "ok", data: (await invoke("get_microphone_mode")) as boolean };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getWindowsMicrophonePermissionStatus(): Promise<WindowsMicrophonePermissionStatus> {
      return (await invoke("get_windows_microphone_permission_status")) as WindowsMicrophonePermissionStatus;
    },
    async openMicrophonePrivacySettings(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("open_microphone_privacy_settings")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getAvailableMicrophones(): Promise<Result<AudioDevice[], string>> {
      try {
        return { status: "ok", data: (await invoke("get_available_microphones")) as AudioDevice[] };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async setSelectedMicrophone(deviceName: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("set_selected_microphone", { deviceName })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getSelectedMicrophone(): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("get_selected_microphone")) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getAvailableOutputDevices(): Promise<Result<AudioDevice[], string>> {
      try {
        return { status: "ok", data: (await invoke("get_available_output_devices")) as AudioDevice[] };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async setSelectedOutputDevice(deviceName: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("set_selected_output_device", { deviceName })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getSelectedOutputDevice(): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("get_selected_output_device")) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async playTestSound(soundType: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("play_test_sound", { soundType })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async checkCustomSounds(): Promise<CustomSounds> {
      return (await invoke("check_custom_sounds")) as CustomSounds;
    },
    async setClamshellMicrophone(deviceName: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("set_clamshell_microphone", { deviceName })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getClamshellMicrophone(): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("get_clamshell_microphone")) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async isRecording(): Promise<boolean> {
      return (await invoke("is_recording")) as boolean;
    },
    async getMicrophoneChannels(deviceName: string): Promise<Result<number, string>> {
      try {
        return { status: "ok", data: (await invoke("get_microphone_channels", { deviceName })) as number };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async setSelectedChannel(channel: number | null): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("set_selected_channel", { channel })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async setModelUnloadTimeout(timeout: ModelUnloadTimeout): Promise<null> {
      await invoke("set_model_unload_timeout", { timeout });
      return null;
    },
    async getModelLoadStatus(): Promise<Result<ModelLoadStatus, string>> {
      try {
        return { status: "ok", data: (await invoke("get_model_load_status")) as ModelLoadStatus };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async unloadModelManually(): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("unload_model_manually")) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getHistoryEntries(cursor: number | null, limit: number | null): Promise<Result<PaginatedHistory, string>> {
      try {
        return { status: "ok", data: (await invoke("get_history_entries", { cursor, limit })) as PaginatedHistory };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Numbers for the Home page: words dictated (all time), average words per
     * minute, the current day streak and today's dictations.
     */
    async getDictationStats(): Promise<Result<DictationStats, string>> {
      try {
        return { status: "ok", data: (await invoke("get_dictation_stats")) as DictationStats };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async toggleHistoryEntrySaved(id: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("toggle_history_entry_saved", { id })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async getAudioFilePath(fileName: string): Promise<Result<string, string>> {
      try {
        return { status: "ok", data: (await invoke("get_audio_file_path", { fileName })) as string };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async deleteHistoryEntry(id: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("delete_history_entry", { id })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async retryHistoryEntryTranscription(id: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("retry_history_entry_transcription", { id })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async updateHistoryLimit(limit: number): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("update_history_limit", { limit })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    async updateRecordingRetentionPeriod(period: string): Promise<Result<null, string>> {
      try {
        return { status: "ok", data: (await invoke("update_recording_retention_period", { period })) as null };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
    /**
     * Checks if the Mac is a laptop by detecting battery presence
     *
     * This uses pmset to check for battery information.
     * Returns true if a battery is detected (laptop), false otherwise (desktop)
     */
    async isLaptop(): Promise<Result<boolean, string>> {
      try {
        return { status: "ok", data: (await invoke("is_laptop")) as boolean };
      } catch (e) {
        if (e instanceof Error) throw e;
        return { status: "error", error: e as string };
      }
    },
  };
}

export function createEvents(listen: Listen) {
  return {
    historyUpdatePayload: {
      name: "history-update-payload" as const,
      listen: (handler: (payload: HistoryUpdatePayload) => void): Promise<Unlisten> =>
        listen("history-update-payload", (payload) => handler(payload as HistoryUpdatePayload)),
    },
    streamPhaseEvent: {
      name: "stream-phase-event" as const,
      listen: (handler: (payload: StreamPhaseEvent) => void): Promise<Unlisten> =>
        listen("stream-phase-event", (payload) => handler(payload as StreamPhaseEvent)),
    },
    streamTextEvent: {
      name: "stream-text-event" as const,
      listen: (handler: (payload: StreamTextEvent) => void): Promise<Unlisten> =>
        listen("stream-text-event", (payload) => handler(payload as StreamTextEvent)),
    },
  };
}

export type ShortcutBinding = {
  id: string;
  name: string;
  description: string;
  default_binding: string;
  current_binding: string;
};

export type BindingResponse = {
  success: boolean;
  binding: ShortcutBinding | null;
  error: string | null;
};

/**
 * How the transcribe shortcut's key events drive a recording.
 */
export type ShortcutActivation =
  | "toggle"
  | "push_to_talk"
  | "hold_or_toggle";

export type LLMPrompt = {
  id: string;
  name: string;
  prompt: string;
};

/**
 * Personal dictionary rule (Velto): when a transcript contains `from`
 * (case-insensitive, whole words), write `to` instead. See `velto_text`.
 */
export type WordReplacement = {
  from: string;
  to: string;
};

/**
 * Spoken snippet (Velto): saying `trigger` pastes `expansion` instead, either
 * as the whole dictation or inside a longer one. See `velto_text`.
 */
export type Snippet = {
  trigger: string;
  expansion: string;
};

export type WidgetPosition =
  | "bottom"
  | "top"
  | "left"
  | "right";

/**
 * The team's meeting languages. English and French use Parakeet v3 (it
 * handles both), Hinglish uses the Velto Hinglish models, `Dictation` keeps
 * whatever model is selected for dictation.
 */
export type MeetingLanguage =
  | "english"
  | "french"
  | "hinglish"
  | "dictation";

/**
 * Settings that belong to the notetaker only. Kept in their own file
 * (`<app data>/notetaker/settings.json`) so Nodra's settings stay untouched.
 */
export type NotetakerSettings = {
  /**
   * Secret iCal addresses (Google "Secret address in iCal format",
   * Outlook "Publish calendar" ICS link).
   */
  calendar_urls: string[];
  /**
   * Show the popup before calendar meetings.
   */
  popup_enabled: boolean;
  /**
   * How long before the meeting the popup appears.
   */
  popup_lead_seconds: number;
  /**
   * Start recording on its own when a calendar meeting begins.
   */
  auto_start: boolean;
  widget_position: WidgetPosition;
  /**
   * Where along that edge the floating bar sits: 0 = start, 0.5 = centre, 1 = end.
   */
  widget_offset: number;
  /**
   * Keep the two WAV files after transcription (off: deleted).
   */
  keep_audio: boolean;
  /**
   * The user has seen and accepted the recording-consent notice.
   */
  consent_acknowledged: boolean;
  /**
   * Write a summary automatically after each call when an AI provider is set up.
   */
  auto_summary: boolean;
  /**
   * Language the calls are in; picks the speech model used for meetings.
   */
  meeting_language: MeetingLanguage;
  /**
   * Pause Spotify / Apple Music while recording, resume after.
   */
  pause_music: boolean;
  /**
   * Show the current / next meeting next to the menu bar icon (macOS).
   */
  menu_bar_meeting: boolean;
  /**
   * Open the side panel with the live transcript when a recording starts.
   */
  show_live_panel: boolean;
  /**
   * Stop on its own when the call is over (see `autostop`).
   */
  auto_stop: boolean;
  /**
   * Notice calls that start without a calendar event (another app using
   * the microphone, see `detect`) and offer to take notes.
   */
  detect_calls: boolean;
};

export type RecorderState =
  | "idle"
  | "recording";

export type ProcessingInfo = {
  meeting_id: string;
  title: string;
  /**
   * 0..1
   */
  progress: number;
};

export type NotetakerStatus = {
  state: RecorderState;
  meeting_id: string | null;
  title: string | null;
  elapsed_ms: number;
  mic_level: number;
  system_level: number;
  processing: ProcessingInfo[];
  /**
   * Set while the "call ended?" countdown runs: when it will stop (ms).
   */
  auto_stop_at_ms: number | null;
  /**
   * Recording is paused (Resume continues the same note).
   */
  paused: boolean;
};

export type BatteryState = {
  percent: number | null;
  charging: boolean;
  on_battery: boolean;
};

/**
 * The call being recorded right now.
 */
export type LiveStats = {
  title: string;
  elapsed_ms: number;
  /**
   * Speech model the live transcript loaded for this call.
   */
  call_model: string | null;
  model_load_ms: number | null;
  /**
   * Speech seconds sent to the model so far.
   */
  audio_seconds: number;
  /**
   * Time the model spent on them.
   */
  compute_seconds: number;
  /**
   * Audio seconds per compute second (higher is better; above 1 keeps up).
   */
  realtime_factor: number | null;
  last_chunk_ms: number | null;
  avg_cpu_percent: number | null;
  peak_memory_mb: number | null;
};

export type RecordingStats = {
  title: string;
  finished_at_ms: number;
  duration_ms: number;
  /**
   * Live chunks plus the work left after Stop.
   */
  compute_seconds: number;
  /**
   * Of which after Stop (what you wait for).
   */
  after_stop_seconds: number;
  realtime_factor: number | null;
  avg_cpu_percent: number | null;
  peak_memory_mb: number | null;
};

export type PerfSnapshot = {
  /**
   * Percent of one core, like Activity Monitor (can exceed 100).
   */
  cpu_percent: number | null;
  memory_mb: number | null;
  peak_memory_mb: number | null;
  cores: number;
  dictation_model: string | null;
  dictation_model_loaded: boolean;
  battery: BatteryState | null;
  recording: LiveStats | null;
  recent: RecordingStats[];
  os: string;
  version: string;
};

export type MeetingStatus =
  | "recording"
  | "processing"
  | "ready"
  | "failed";

export type MeetingSummary = {
  id: string;
  title: string;
  started_at: number;
  duration_ms: number;
  status: MeetingStatus;
  has_summary: boolean;
  attendees: string[];
};

/**
 * One line of the transcript. `speaker` is "me" (the microphone) or "them"
 * (the system's sound output).
 */
export type TranscriptSegment = {
  speaker: string;
  start_ms: number;
  end_ms: number;
  text: string;
};

/**
 * Where a note came from.
 */
export type NoteSource =
  | "velto"
  | "wispr"
  | "file";

export type MeetingDetail = {
  id: string;
  title: string;
  started_at: number;
  duration_ms: number;
  status: MeetingStatus;
  error: string | null;
  /**
   * Shown above the transcript, e.g. "Only your microphone was recorded".
   */
  notice: string | null;
  join_url: string | null;
  attendees: string[];
  summary: string | null;
  segments: TranscriptSegment[];
  folder_id: string | null;
  source: NoteSource;
};

export type CalendarEvent = {
  /**
   * Stable per occurrence: `{UID}_{original occurrence start, RFC3339 UTC}`.
   * A moved (RECURRENCE-ID) occurrence keeps the id of the slot it replaced.
   */
  id: string;
  /**
   * SUMMARY, trimmed, "(No title)" if missing.
   */
  title: string;
  /**
   * UTC epoch millis.
   */
  start_ms: number;
  /**
   * UTC epoch millis (DTEND or DTSTART+DURATION; default +30 min).
   */
  end_ms: number;
  all_day: boolean;
  /**
   * First video-meeting link found (see `find_join_url`).
   */
  join_url: string | null;
  /**
   * Display names (CN) or emails, organizer first, deduped, max 20.
   */
  attendees: string[];
  /**
   * True if the calendar owner's PARTSTAT is DECLINED (see module docs).
   */
  declined: boolean;
};

/**
 * What the last fetch of a stored calendar link gave.
 */
export type CalendarFeedState =
  | "read"
  | "unreachable"
  | "not_found"
  | "timed_out"
  | "tls"
  | "http_error"
  | "too_large"
  | "not_a_calendar"
  | "failed"
  | "not_a_link"
  | "not_read_yet";

export type CalendarLinkState = {
  /**
   * The link as stored in `calendar_urls`.
   */
  url: string;
  state: CalendarFeedState;
  /**
   * The HTTP client's own words for a failure, for a detail only; the
   * pages word `state` themselves.
   */
  reason: string;
  events: number;
  /**
   * The HTTP status of an `http_error`; 0 otherwise.
   */
  status: number;
};

/**
 * Why the popup is up.
 */
export type PopupKind =
  | "reminder"
  | "detected"
  | "started";

/**
 * What the popup shows.
 */
export type PopupPayload = {
  kind: PopupKind;
  /**
   * Reminder: the meeting. Detected: the calendar meeting going on now, if any
   * (the note is named after it).
   */
  event: CalendarEvent | null;
  /**
   * Detected: the app the call is in ("Zoom", "Google Meet").
   */
  app: string | null;
  /**
   * Started: the new note's title.
   */
  title: string | null;
  /**
   * When the popup goes away on its own (ms), if it does.
   */
  dismiss_at_ms: number | null;
};

/**
 * Where the side panel's call is: recording, then the steps after Stop.
 */
export type PanelPhase =
  | "recording"
  | "saving"
  | "transcribing"
  | "summarizing"
  | "done"
  | "failed";

/**
 * Whether a summary will be written after this call.
 */
export type SummaryStep =
  | "runs"
  | "needs_key"
  | "off";

/**
 * What the side panel shows (event `notetaker-panel`).
 */
export type PanelState = {
  meeting_id: string;
  title: string;
  phase: PanelPhase;
  /**
   * 0..1 while transcribing the rest of the call.
   */
  progress: number;
  summary: SummaryStep;
  error: string | null;
};

/**
 * The side panel's state plus the transcript so far, for a panel that opens
 * mid-call.
 */
export type LiveState = {
  panel: PanelState | null;
  segments: TranscriptSegment[];
};

export type ImportReport = {
  imported: number;
  /**
   * one element per unreadable file, in the form "file name: reason"
   */
  failed: string[];
};

export type NoteSort =
  | "newest"
  | "oldest"
  | "longest"
  | "title";

/**
 * What the notes list asks for. Every filter is optional.
 */
export type NoteQuery = {
  /**
   * Words to find in the title, people, summary or transcript.
   */
  search: string | null;
  folder: string | null;
  /**
   * A key from `people()`.
   */
  person: string | null;
  has_summary: boolean | null;
  source: NoteSource | null;
  /**
   * Start time bounds, ms since epoch (`from` inclusive, `to` exclusive).
   */
  date_from: number | null;
  date_to: number | null;
  sort: NoteSort;
  limit: number;
  offset: number;
};

/**
 * One row of the notes list.
 */
export type NoteRow = {
  id: string;
  title: string;
  started_at: number;
  duration_ms: number;
  status: MeetingStatus;
  has_summary: boolean;
  attendees: string[];
  folder_id: string | null;
  source: NoteSource;
  /**
   * When a search matched the body rather than the title: the words around
   * the match, with each hit wrapped in U+0002 ... U+0003.
   */
  snippet: string | null;
};

export type NotePage = {
  rows: NoteRow[];
  /**
   * Matches for the whole query, not just this page.
   */
  total: number;
};

/**
 * Someone who was in at least one note, for the person filter.
 */
export type Person = {
  key: string;
  name: string;
  count: number;
};

export type Folder = {
  id: string;
  name: string;
  count: number;
};

export type FolderList = {
  /**
   * Every note, for "All notes".
   */
  total: number;
  folders: Folder[];
};

export type VadBackend =
  | "silero"
  | "earshot";

/**
 * Script applied to Mandarin and Cantonese output. Other languages are never
 * converted.
 */
export type ChineseScript =
  | "as_transcribed"
  | "simplified"
  | "traditional";

/**
 * Result of changing keyboard implementation
 */
export type ImplementationChangeResult = {
  success: boolean;
  /**
   * List of binding IDs that were reset to defaults due to incompatibility
   */
  reset_bindings: string[];
};

export type TranscribeAcceleratorSetting =
  | "auto"
  | "cpu"
  | "gpu";

export type OrtAcceleratorSetting =
  | "auto"
  | "cpu"
  | "cuda"
  | "directml"
  | "rocm";

export type GpuDeviceOption = {
  id: string;
  name: string;
  total_vram_mb: number;
};

export type AvailableAccelerators = {
  transcribe: string[];
  ort: string[];
  gpu_devices: GpuDeviceOption[];
};

export type SecureInputStatus = {
  /**
   * Secure input is currently enabled (live check)
   */
  enabled: boolean;
  /**
   * Enabled continuously long enough to be considered stuck (not just a
   * password field gaining momentary focus)
   */
  sustained: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  /**
   * Carbon fallback registrations are currently active
   */
  fallback_active: boolean;
  /**
   * Binding ids shadow-registered with identical semantics
   */
  covered_bindings: string[];
  /**
   * Side-specific binding ids widened to match either side while shadowed
   */
  degraded_bindings: string[];
  /**
   * Binding ids that cannot fire at all (e.g. fn+key, registration failure)
   */
  uncovered_bindings: string[];
  /**
   * The user tried to record a shortcut while secure input was active.
   * Treated as user impact even when every binding is covered, so the
   * warning banner appears and explains why recording refused.
   */
  recorder_blocked: boolean;
  /**
   * Binding ids whose key combination another program (a window manager) grabs
   */
  held_bindings: string[];
};

export type KeyboardDiagnosticReport = {
  secure_input_enabled: boolean;
  culprit_pid: number | null;
  culprit_name: string | null;
  /**
   * Counts only — key identity is deliberately never captured.
   */
  key_down: number;
  key_up: number;
  flags_changed: number;
  mouse: number;
  duration_ms: number;
};

/**
 * What Settings shows for "Connect to Claude".
 */
export type ClaudeConnection = {
  /**
   * Claude Desktop is installed (its settings folder exists).
   */
  desktop_installed: boolean;
  /**
   * Velto is in Claude Desktop's MCP servers, pointing at this copy.
   */
  desktop_connected: boolean;
  /**
   * The line to paste into a terminal for Claude Code.
   */
  code_command: string;
  /**
   * Why connecting would not work from this copy (run from the disk image).
   */
  blocked: string | null;
  /**
   * Where Claude Desktop's config file is (shown when connecting fails).
   */
  config_path: string | null;
  /**
   * Velto can quit and reopen Claude Desktop for the user (macOS).
   */
  can_reopen: boolean;
};

export type SoundTheme =
  | "marimba"
  | "pop"
  | "soft"
  | "custom";

export type OverlayPosition =
  | "top"
  | "bottom"
  | "left"
  | "right";

export type LogLevel =
  | "trace"
  | "debug"
  | "info"
  | "warn"
  | "error";

export type ModelUnloadTimeout =
  | "never"
  | "immediately"
  | "min2"
  | "min5"
  | "min10"
  | "min15"
  | "hour1"
  | "sec15";

export type RecordingRetentionPeriod =
  | "never"
  | "preserve_limit"
  | "days3"
  | "weeks2"
  | "months3";

export type PasteMethod =
  | "ctrl_v"
  | "direct"
  | "none"
  | "shift_insert"
  | "ctrl_shift_v"
  | "external_script";

export type ClipboardHandling =
  | "dont_modify"
  | "copy_to_clipboard";

export type AutoSubmitKey =
  | "enter"
  | "ctrl_enter"
  | "cmd_enter";

export type PostProcessProvider = {
  id: string;
  label: string;
  base_url: string;
  allow_base_url_edit?: boolean;
  models_endpoint?: string | null;
  supports_structured_output?: boolean;
};

export type SecretMap = { [key in string]: string };

/**
 * UI appearance mode. `System` follows the OS `prefers-color-scheme`; `Light`
 * and `Dark` force one of the two palettes Nodra already ships.
 */
export type Theme =
  | "system"
  | "light"
  | "dark";

export type KeyboardImplementation =
  | "shell"
  | "nodra_keys";

export type TypingTool =
  | "auto"
  | "wtype"
  | "kwtype"
  | "dotool"
  | "ydotool"
  | "xdotool";

/**
 * Which recording overlay to display. `Minimal` and `Live` share one base
 * (the pill); `Live` grows into the panel that shows live transcription text.
 * `None` hides the overlay entirely. Decoupled from whether the model runs in
 * streaming mode (that is driven purely by model capability).
 */
export type OverlayStyle =
  | "none"
  | "minimal"
  | "live";

/**
 * Every field falls back to its value in the default settings record when a stored
 * settings object lacks it (fields added in later versions included), so a partial
 * store never fails the whole load; a field's own default takes precedence.
 */
export type AppSettings = {
  /**
   * Internal settings schema marker for one-time migrations. Fresh installs
   * start at the current version; existing stores missing this key are
   * treated as version 0 and migrated forward.
   */
  settings_schema_version?: number;
  /**
   * Defaults to empty on partial stores; the load path merges in the
   * default bindings for any missing keys before the settings are used.
   */
  bindings?: { [key in string]: ShortcutBinding };
  /**
   * Replaces the pre-0.10 `push_to_talk` bool; stores missing this key are
   * migrated from it in `apply_settings_migrations`.
   */
  shortcut_activation?: ShortcutActivation;
  /**
   * Hold-or-toggle only: a press held at least this long is push-to-talk,
   * anything shorter is a tap that locks recording on.
   */
  hold_threshold_ms?: number;
  audio_feedback?: boolean;
  audio_feedback_volume?: number;
  sound_theme?: SoundTheme;
  start_hidden?: boolean;
  autostart_enabled?: boolean;
  update_checks_enabled?: boolean;
  show_whats_new_on_update?: boolean;
  /**
   * The app version whose What's New the user has already seen. Fresh installs
   * default to the current version (nothing is "new" to them). Existing users
   * upgrading from before this key existed are blanked by the migration so they
   * see the current release's notes — see `apply_settings_migrations`.
   */
  whats_new_last_seen_version?: string;
  selected_model?: string;
  onboarding_completed?: boolean;
  always_on_microphone?: boolean;
  selected_microphone?: string | null;
  /**
   * Which input channel to use on the selected microphone device.
   * None means "average all channels" (original behavior).
   */
  selected_channel?: number | null;
  clamshell_microphone?: string | null;
  selected_output_device?: string | null;
  translate_to_english?: boolean;
  selected_language?: string;
  overlay_position?: OverlayPosition;
  /**
   * Where along `overlay_position`'s edge the pill sits: 0 = left/top end,
   * 1 = right/bottom end. Set by dragging the pill.
   */
  overlay_offset?: number;
  debug_mode?: boolean;
  log_level?: LogLevel;
  custom_words?: string[];
  word_replacements?: WordReplacement[];
  snippets?: Snippet[];
  model_unload_timeout?: ModelUnloadTimeout;
  word_correction_threshold?: number;
  history_limit?: number;
  recording_retention_period?: RecordingRetentionPeriod;
  paste_method?: PasteMethod;
  clipboard_handling?: ClipboardHandling;
  auto_submit?: boolean;
  auto_submit_key?: AutoSubmitKey;
  post_process_enabled?: boolean;
  post_process_provider_id?: string;
  post_process_providers?: PostProcessProvider[];
  post_process_api_keys?: SecretMap;
  post_process_models?: { [key in string]: string };
  post_process_prompts?: LLMPrompt[];
  post_process_selected_prompt_id?: string | null;
  mute_while_recording?: boolean;
  append_trailing_space?: boolean;
  app_language?: string;
  theme?: Theme;
  experimental_enabled?: boolean;
  lazy_stream_close?: boolean;
  keyboard_implementation?: KeyboardImplementation;
  show_tray_icon?: boolean;
  paste_delay_ms?: number;
  paste_delay_after_ms?: number;
  /**
   * Debug-gated ("beta") receipt-sequenced paste: restore the clipboard only
   * after the target app actually reads the transcript, instead of after a
   * fixed delay. See `paste_tx`. macOS and Windows only.
   */
  reliable_paste?: boolean;
  typing_tool?: TypingTool;
  external_script_path?: string | null;
  filler_word_removal_enabled?: boolean;
  custom_filler_words?: string[] | null;
  /**
   * Fresh installs default from the OS locale; existing stores are migrated
   * in `apply_settings_migrations`.
   */
  chinese_script?: ChineseScript;
  transcribe_accelerator?: TranscribeAcceleratorSetting;
  ort_accelerator?: OrtAcceleratorSetting;
  /**
   * Stable sonvex device selector. This is derived from the backend's
   * `device_id` when available (or its name for backends such as Metal),
   * never from the process-local device registry index.
   */
  transcribe_gpu_device?: string | null;
  extra_recording_buffer_ms?: number;
  vad_enabled?: boolean;
  /**
   * Experimental detector implementation. Silero remains the stable default.
   */
  vad_backend?: VadBackend;
  /**
   * Which recording overlay to show: None / Minimal / Live. Streaming mode is
   * not gated on this — that follows model capability. Migrated from the old
   * `overlay_position` (position `none` → style `None`).
   */
  overlay_style?: OverlayStyle;
};

/**
 * Where a model comes from and how Nodra obtains it — the routing discriminant
 * for downloading and on-disk resolution.
 */
export type ModelSource =
  | { Url: { url: string; sha256: string | null; } }
  | { HuggingFace: { repo_id: string; revision: string; } }
  | "Local";

export type EngineType =
  | "TranscribeCpp"
  | "Parakeet"
  | "Moonshine"
  | "MoonshineStreaming"
  | "SenseVoice"
  | "GigaAM"
  | "Canary"
  | "Cohere";

export type ModelInfo = {
  id: string;
  name: string;
  description: string;
  filename: string;
  source: ModelSource;
  size_mb: number;
  size_bytes: number;
  is_downloaded: boolean;
  is_downloading: boolean;
  partial_size: number;
  is_directory: boolean;
  engine_type: EngineType;
  accuracy_score: number;
  speed_score: number;
  supports_translation: boolean;
  is_recommended: boolean;
  supported_languages: string[];
  supports_language_selection: boolean;
  is_custom: boolean;
  supports_streaming: boolean;
  supports_language_detection: boolean;
};

export type PermissionAccess =
  | "allowed"
  | "denied"
  | "unknown";

export type WindowsMicrophonePermissionStatus = {
  supported: boolean;
  overall_access: PermissionAccess;
  device_access: PermissionAccess;
  app_access: PermissionAccess;
  desktop_app_access: PermissionAccess;
};

export type AudioDevice = {
  index: string;
  name: string;
  is_default: boolean;
};

export type CustomSounds = {
  start: boolean;
  stop: boolean;
};

export type ModelLoadStatus = {
  is_loaded: boolean;
  current_model: string | null;
};

export type HistoryEntry = {
  id: number;
  file_name: string;
  timestamp: number;
  saved: boolean;
  title: string;
  transcription_text: string;
  post_processed_text: string | null;
  post_process_prompt: string | null;
  post_process_requested: boolean;
  /**
   * The recording's length from its header; None without a recording
   * that gives one.
   */
  duration_ms: number | null;
};

export type PaginatedHistory = {
  entries: HistoryEntry[];
  has_more: boolean;
};

export type DictationStats = {
  /**
   * Words dictated, all time.
   */
  total_words: number;
  /**
   * Average speaking pace over every timed dictation, or None before
   * there is at least a second of timed audio.
   */
  words_per_minute: number | null;
  /**
   * Consecutive days with at least one dictation, ending today or
   * yesterday.
   */
  day_streak: number;
  /**
   * Today's dictations still in history, newest first.
   */
  today: HistoryEntry[];
  /**
   * The signed-in user's first name, when the OS offers it cheaply.
   */
  first_name: string | null;
};

export type HistoryUpdatePayload =
  | { action: "added"; entry: HistoryEntry; }
  | { action: "updated"; entry: HistoryEntry; }
  | { action: "deleted"; id: number; }
  | { action: "toggled"; id: number; };

/**
 * Phase of the streaming overlay card, emitted to drive its UI state.
 */
export type StreamPhase =
  | "listening"
  | "working";

/**
 * Semantic kind of "working" phase, used to localize the spinner label.
 */
export type StreamWorkKind =
  | "transcribing"
  | "polishing";

/**
 * Emitted to switch the streaming overlay to a working spinner.
 */
export type StreamPhaseEvent = {
  phase: StreamPhase;
  /**
   * Present only when `phase` is `Working`.
   */
  kind?: StreamWorkKind | null;
};

/**
 * Live transcription snapshot emitted to the overlay during a streaming run.
 * `committed` is the append-only, flicker-free prefix; `tentative` is the
 * volatile suffix the model may still rewrite.
 */
export type StreamTextEvent = {
  committed: string;
  tentative: string;
};

