// The chat with the open peer: its latest chats, the message bar with the attach
// menu, and live transfers with their options (download, stop, resend, open, show).
//
// Native events arrive while the core may still be inside the call that raised
// them, so every handler below makes its changes, and sends its requests, on a
// zero-delay timer. Chat text and file names come from peers: templates show them
// only through bindings (text chats through the link filter), never as markup.
(function () {
  'use strict';

  var desktop_systems = ['windows', 'linux', 'mac'];

  // The error of a download that the person stopped: no failure.
  var stopped_by_user = 'stopped by user';

  // Download error codes with a readable text; other errors (the system's own
  // texts) are shown as they come.
  var download_error_keys = {
    'connection_closed': '_download_error_connection_closed',
    'remote_file_not_found': '_download_error_remote_file_not_found',
    'stopped by user': '_download_error_stopped',
    'could_not_connect': '_download_error_could_not_connect',
    'DEVICE_NOT_CONNECTED': '_download_error_device_not_connected'
  };

  // The core lists a peer's history in pages of this many chats, newest first.
  var history_page = 20;
  // At most this many chats are in view at once, so that an open chat costs the page
  // as much with a long history as with a short one: older and newer chats come
  // back as the person scrolls to them.
  var history_limit = 40;
  // How near (in pixels) to an end of the history a scroll brings the chats beyond it.
  var history_edge = 40;

  // The longest text chat that the core stores, in bytes of UTF-8.
  var text_chat_limit = 64 * 1024;

  // Error codes of "/create_chat" with a text of the page's own; others get a general one.
  var send_error_keys = {
    'chat_too_long': '_chat_too_long'
  };

  function utf8_length(text) {
    var length = 0;
    for (var i = 0; i < text.length; i++) {
      var unit = text.charCodeAt(i);
      if (unit < 0x80) length += 1;
      else if (unit < 0x800) length += 2;
      else if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.length &&
               text.charCodeAt(i + 1) >= 0xDC00 && text.charCodeAt(i + 1) <= 0xDFFF) {
        length += 4;
        i++;
      } else length += 3;
    }
    return length;
  }

  // The states of a received file that stands at its place. All its bytes in is not
  // enough: until the engine has put it there, it waits under a temporary name and
  // Open or Show In Folder would find nothing.
  var placed_states = ['complete', 'complete_sent', 'stopped'];

  function is_complete(file) {
    var whole = quorlin_number(file.bytes_transferred) === quorlin_number(file.filesize);
    if (file.type !== 'download') return whole;
    return whole && placed_states.indexOf(file.state) !== -1;
  }

  // A file that a stop cut, sent or received, as the store or the last event says,
  // until it moves again.
  function is_stopped(file) {
    return file.state === 'stopped' && !is_complete(file);
  }

  // A received file whose download ended in an error, as the store or the last event
  // says. One the person stopped is stopped, not failed.
  function has_failed(file) {
    return file.type === 'download' && file.state === 'error';
  }

  // A received file that is not under way, and shows why, until the store says otherwise.
  function download_ended(file) {
    return has_failed(file) || (file.type === 'download' && is_stopped(file));
  }

  // A large transfer failed as the last error event or the store says.
  function transfer_failed(chat) {
    return !!chat.error_message ||
      (chat.type === 'download' && quorlin_number(chat.info && chat.info.failed_files) > 0);
  }

  // What the page shows at once when the person asks for a file, or a large
  // transfer, again: no failure until the engine says otherwise.
  function fetch_file_again(file) {
    file.error_message = '';
    if (download_ended(file)) file.state = 'queued';
  }
  function fetch_transfer_again(chat) {
    chat.error_message = '';
    chat.asked_again = true;
    if (chat.info) {
      chat.info.failed_files = '0';
      chat.info.stopped_files = '0';
    }
  }

  // Whether nothing of a received transfer can come now: its sender has no session.
  function sender_away(peers, chat) {
    var sender = peers.peerid_to_peer(chat.sender);
    return !sender || !sender.ip;
  }

  function generateUUID() {
    var d = new Date().getTime();
    return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, function (c) {
      var r = Math.floor((d + Math.random() * 16) % 16);
      d = Math.floor(d / 16);
      return (c === 'x' ? r : (r & 3 | 8)).toString(16);
    });
  }

  function find_by_id(list, id) {
    for (var i = 0; list && i < list.length; i++) {
      if (list[i].id === id) return list[i];
    }
    return null;
  }

  function merge_reply(target, reply) {
    if (reply && typeof reply === 'object') angular.extend(target, reply);
  }

  quorlin_app.factory('ZelkTransferTexts', ['$translate', function ($translate) {
    return {
      error_text: function (error) {
        var key = download_error_keys[error];
        return key ? $translate.instant(key) : String(error || '');
      }
    };
  }]);

  // Asks for a failed or stopped download again: its item shows at once that no
  // failure stands, and the sender's peer row, told once the core has it queued,
  // tells the same.
  quorlin_app.factory('ZelkFetchAgain', ['$rootScope', 'ZelkBridge', function ($rootScope, ZelkBridge) {
    function told(chat) {
      return function () {
        $rootScope.$broadcast('download_asked_again', { chat_id: chat.id, device: chat.sender });
      };
    }
    return {
      file: function (chat, file) {
        fetch_file_again(file);
        ZelkBridge.request('/download_file', { file_id: file.id, download_id: chat.id }, told(chat));
      },
      transfer: function (chat) {
        fetch_transfer_again(chat);
        ZelkBridge.request('/download_files', { download_id: chat.id }, told(chat));
      }
    };
  }]);

  // What is typed to each peer and not sent yet. It outlives the chat view, which
  // the pending-files layer and a change of layout build anew, and stays with its
  // peer when the person opens another.
  quorlin_app.factory('ZelkDrafts', function () {
    var drafts = Object.create(null);
    return {
      get: function (peer) { return (peer && drafts[peer]) || ''; },
      set: function (peer, text) {
        if (!peer) return;
        if (text) drafts[peer] = text;
        else delete drafts[peer];
      },
      // Sent: gone, unless something else was typed since.
      sent: function (peer, text) {
        if (peer && drafts[peer] === text) delete drafts[peer];
      }
    };
  });

  quorlin_app.directive('chat', ['$rootScope', '$timeout', '$translate', '$filter', 'ZelkBridge', 'ZelkDevice',
    'ZelkPeers', 'ZelkActionSheet', 'ZelkUtils', 'ZelkTransferTexts', 'ZelkDrafts',
    function ($rootScope, $timeout, $translate, $filter, ZelkBridge, ZelkDevice, ZelkPeers, ZelkActionSheet, ZelkUtils,
              ZelkTransferTexts, ZelkDrafts) {
      return {
        restrict: 'E',
        scope: true,
        templateUrl: 'scripts/fragments/chat.html',
        link: function (scope, element) {
          scope.chats = [];
          scope.loading = true;
          // The peer whose draft the box holds.
          var draft_peer = $rootScope.selected_peer;
          scope.current_chat_message = ZelkDrafts.get(draft_peer);
          scope.temp_mark_chat_as_sent = [];
          scope.device = {};
          // Why the text in the box was not sent; empty while there is nothing to say.
          scope.send_error = '';
          var sending = false;

          scope.is_empty = function (text) {
            return !text || !String(text).trim();
          };

          // The box's size in bytes, counted again only when its text changes.
          var counted = { text: '', length: 0 };
          function text_length() {
            var text = String(scope.current_chat_message || '');
            if (text !== counted.text) counted = { text: text, length: utf8_length(text) };
            return counted.length;
          }
          scope.too_long = function () {
            return text_length() > text_chat_limit;
          };
          scope.text_sizes = function () {
            var number = $filter('number');
            return { size: number(text_length()), limit: number(text_chat_limit) };
          };
          // What the line above the box says: why the text was not sent, or that it
          // is longer than one message holds, as soon as it is.
          scope.note = function () {
            if (scope.send_error) return scope.send_error;
            return scope.too_long() ? $translate.instant('_chat_too_long', scope.text_sizes()) : '';
          };

          function message_box() {
            return element[0].querySelector('.message_box');
          }
          // A draft put back in the box is typed on at its end.
          function caret_to_end() {
            scope.$$postDigest(function () {
              var box = message_box();
              if (box && box.setSelectionRange) box.setSelectionRange(box.value.length, box.value.length);
            });
          }
          caret_to_end();

          // The history keeps its end in view while the person has not scrolled
          // away from it: new chats, and pictures that load and grow a chat, bring
          // the end with them.
          var history = element[0].querySelector('.chatspace2');
          var at_end = true;
          // The part of the peer's history in view: newer_left of the peer's chats are
          // newer than the last one shown (0: it shows the latest), older_left says
          // whether older ones may come before the first. generation changes with
          // every reload, so that a late page of an earlier view is dropped.
          var shown = { newer_left: 0, older_left: false, loading: false, generation: 0 };
          // Where the history stood when at_end was last decided (by show_end or a
          // scroll event). Scroll events come on a later turn: the history may have
          // grown under an unmoved scrollTop meanwhile (no move of the person's), or
          // the person may have moved it with the event still to come.
          var seen_top = -1;
          function by_position_at_end() {
            return history.scrollTop + history.clientHeight >= history.scrollHeight - 2;
          }
          // Whether the end is still wanted: moved since it was last seen, where the
          // history stands says; otherwise what was decided then.
          function wants_end() {
            return history.scrollTop !== seen_top ? by_position_at_end() : at_end;
          }
          function show_end() {
            if (!history) return;
            history.scrollTop = history.scrollHeight;
            seen_top = history.scrollTop;
            at_end = true;
          }
          // A change of the list brings the end once its rows stand, on a later turn.
          // A move made before then (the person's, or the keys') wins over it: the
          // end then comes only if the history still stands there, or was pushed
          // there by chats that went.
          var end_due_from = null;
          function show_end_soon() {
            if (end_due_from === null) end_due_from = history ? history.scrollTop : 0;
            $timeout(function () {
              if (end_due_from === null) return;
              var from = end_due_from;
              end_due_from = null;
              if (history && (history.scrollTop === from || by_position_at_end())) show_end();
              fill_view();
            }, 0, false);
          }
          if (history) {
            history.addEventListener('scroll', function () {
              if (history.scrollTop <= history_edge) load_older();
              else if (history.scrollTop + history.clientHeight >= history.scrollHeight - history_edge) load_newer();
              if (history.scrollTop === seen_top) return;
              seen_top = history.scrollTop;
              at_end = by_position_at_end();
            });
            history.addEventListener('keydown', walk_history);
            // Load events do not bubble: caught on their way down.
            history.addEventListener('load', function () {
              if (wants_end()) show_end();
            }, true);
          }

          function with_peer(chat) {
            chat.peer = ZelkPeers.peerid_to_peer(chat.sender);
            return chat;
          }

          // The page of peer's history after the start newest chats, oldest first, to
          // done(list) on a later turn while peer is still the one open; failed()
          // when no answer comes.
          function request_page(peer, start, done, failed) {
            function answered(reply) {
              var list = [];
              angular.forEach((reply && reply.chats) || [], function (chat) {
                list.unshift(with_peer(chat));
              });
              $timeout(function () {
                // Through the HTTP fallback replies may come late: an earlier peer's
                // history must not fill the open peer's chat.
                if (peer === $rootScope.selected_peer) done(list);
                else if (failed) failed();
              });
            }
            function unanswered() {
              if (failed) $timeout(failed);
            }
            try {
              ZelkBridge.request('/get_chats_for_peer', { peer: peer, start: String(start) }, answered, unanswered);
            } catch (error) {
              unanswered();
            }
          }

          function update_chats(peer) {
            var generation = ++shown.generation;
            shown.loading = false;
            request_page(peer, 0, function (list) {
              scope.chats = list;
              scope.loading = false;
              if (generation !== shown.generation) return;
              shown.newer_left = 0;
              shown.older_left = list.length >= history_page;
            });
          }

          // Where the person looks: the first chat that shows at the history's top,
          // and how far below that top it begins. Kept while chats come or go around it.
          var place = null;
          function keep_place() {
            place = null;
            var top = history.getBoundingClientRect().top;
            var blocks = history.querySelectorAll('.chat_block');
            for (var i = 0; i < blocks.length; i++) {
              var box = blocks[i].getBoundingClientRect();
              if (box.bottom > top) {
                place = { block: blocks[i], offset: box.top - top };
                return;
              }
            }
          }
          function back_to(kept) {
            if (!history.contains(kept.block)) return;
            history.scrollTop += kept.block.getBoundingClientRect().top - history.getBoundingClientRect().top - kept.offset;
          }

          // A page of chats next to those shown (older: before the first, else after
          // the last), as the person scrolls to that end; as many at the other end go.
          function load_beside(older) {
            if (!history || shown.loading || scope.chats.length === 0) return;
            if (older ? !shown.older_left : shown.newer_left === 0) return;
            var peer = $rootScope.selected_peer;
            var generation = shown.generation;
            var edge = older ? scope.chats[0] : scope.chats[scope.chats.length - 1];
            var start = older ? shown.newer_left + scope.chats.length : Math.max(0, shown.newer_left - history_page);
            shown.loading = true;
            request_page(peer, start, function (list) {
              if (generation !== shown.generation) return;
              shown.loading = false;
              // Chats stored meanwhile shift the pages: what is shown already, or
              // lies on the wrong side of the edge, is left out.
              var edge_time = quorlin_number(edge.date_created);
              var beside = list.filter(function (chat) {
                var time = quorlin_number(chat.date_created);
                return !find_by_id(scope.chats, chat.id) && (older ? time <= edge_time : time >= edge_time);
              });
              if (older) shown.older_left = list.length >= history_page;
              else shown.newer_left = start;
              if (beside.length === 0) return;
              keep_place();
              var chats = older ? beside.concat(scope.chats) : scope.chats.concat(beside);
              var over = chats.length - history_limit;
              if (over > 0 && older) {
                chats.splice(chats.length - over, over);
                shown.newer_left += over;
              } else if (over > 0) {
                chats.splice(0, over);
                shown.older_left = true;
              }
              scope.chats = chats;
            }, function () {
              if (generation === shown.generation) shown.loading = false;
            });
          }
          function load_older() { load_beside(true); }
          // A history too short to scroll gets the older chats that fit, as one that
          // scrolls would get them at its top.
          function fill_view() {
            if (history && history.scrollHeight <= history.clientHeight &&
                scope.chats.length + history_page <= history_limit) load_older();
          }
          function load_newer() { load_beside(false); }

          // Keys in the history: it is one Tab stop, and the arrow keys, Home and End
          // walk its items (files, links, buttons), none of which is a Tab stop of its
          // own. The history moves only as far as the item asks.
          function history_items() {
            return Array.prototype.filter.call(history.querySelectorAll('[tabindex="-1"]'), function (item) {
              return item.offsetWidth > 0 || item.offsetHeight > 0;
            });
          }
          function focus_item(item) {
            quorlin_focus_in_place(item);
            var view = history.getBoundingClientRect();
            var box = item.getBoundingClientRect();
            if (box.top < view.top) history.scrollTop -= view.top - box.top;
            else if (box.bottom > view.bottom) history.scrollTop += Math.min(box.bottom - view.bottom, box.top - view.top);
          }
          // The first item that shows (down) or the last one (up), from the history itself.
          function item_in_view(items, down) {
            var view = history.getBoundingClientRect();
            for (var i = 0; i < items.length; i++) {
              var at = down ? i : items.length - 1 - i;
              var box = items[at].getBoundingClientRect();
              if (box.bottom > view.top && box.top < view.bottom) return at;
            }
            return down ? 0 : items.length - 1;
          }
          // Tab and Shift+Tab leave the history whatever has the focus in it. The
          // program's engine tabs between links even with a negative tab index: the
          // focus first goes, in place, to the history's last element that takes it
          // (Tab) or to the history itself (Shift+Tab), and the key moves on from there.
          function leave_history(event) {
            if (event.altKey || event.ctrlKey || event.metaKey) return;
            if (event.shiftKey) {
              if (document.activeElement !== history) quorlin_focus_in_place(history);
              return;
            }
            var reachable = history.querySelectorAll('a[href], button, input, textarea, select, [tabindex]');
            for (var i = reachable.length - 1; i >= 0; i--) {
              if (reachable[i] === document.activeElement) return;
              quorlin_focus_in_place(reachable[i]);
              if (document.activeElement === reachable[i]) return;
            }
          }
          function walk_history(event) {
            var key = event.which || event.keyCode;
            if (key === 9) return leave_history(event);
            var keys = { 35: 'end', 36: 'home', 38: 'up', 40: 'down' };
            if (!keys[key] || event.altKey || event.ctrlKey || event.metaKey || event.shiftKey) return;
            var items = history_items();
            // Without items the keys scroll the history as they always do.
            if (items.length === 0) return;
            event.preventDefault();
            var at = items.indexOf(document.activeElement);
            var next = keys[key] === 'home' ? 0
              : keys[key] === 'end' ? items.length - 1
              : at === -1 ? item_in_view(items, keys[key] === 'down')
              : keys[key] === 'down' ? Math.min(items.length - 1, at + 1) : Math.max(0, at - 1);
            focus_item(items[next]);
            if (next === 0 && at === 0) load_older();
            if (next === items.length - 1 && at === items.length - 1) load_newer();
          }

          // The text stays in the box until the core has taken it; a refusal says why.
          scope.send_chat_message = function () {
            var text = scope.current_chat_message;
            var box = message_box();
            // The round Send button goes once the box is empty: the person goes on typing here.
            if (box) box.focus();
            if (scope.is_empty(text) || sending) return;
            if (scope.too_long()) {
              // note() says so; a refusal that came after the person typed on gives way to it.
              scope.send_error = '';
              return;
            }
            var selected = $rootScope.selected_peer;
            var body = {
              id: generateUUID(),
              sender: $rootScope.device && $rootScope.device.id,
              receiver: selected,
              type: 'text',
              text: text,
              data: text,
              peer: ZelkPeers.peerid_to_peer(selected)
            };
            function refused(reply) {
              var code = reply && reply.error_code;
              scope.send_error = send_error_keys[code]
                ? $translate.instant(send_error_keys[code], scope.text_sizes())
                : $translate.instant('_chat_not_sent');
            }
            function answered(reply) {
              sending = false;
              if (reply && reply.status === 'success') {
                // Typed on meanwhile (the HTTP fallback answers later): that stays.
                ZelkDrafts.sent(selected, text);
                if (draft_peer === selected && scope.current_chat_message === text) scope.current_chat_message = '';
                scope.send_error = '';
              } else {
                refused(reply);
              }
            }
            sending = true;
            try {
              ZelkBridge.request('/create_chat', body, function (reply) {
                if (ZelkBridge.is_desktop) answered(reply);
                else scope.$evalAsync(function () { answered(reply); });
              }, function () {
                scope.$evalAsync(function () { sending = false; refused(null); });
              });
            } catch (error) {
              // A reply that is no JSON text: nothing says the chat was taken.
              sending = false;
              refused(null);
            }
          };

          scope.show_filepicker_options = function () {
            if (desktop_systems.indexOf(scope.device.os) === -1) return;
            ZelkActionSheet.show([
              { id: 'files', text: $translate.instant('_send_files') },
              { id: 'folder', text: $translate.instant('_send_folder') }
            ], function (choice) {
              ZelkBridge.show_file_picker({ to: $rootScope.selected_peer, type: choice.id });
            });
          };

          // Whether a transfer shown failed is under way again after all (its sender
          // sent it again), and how far it came: the store says, once for a burst of
          // events.
          var settling = {};
          function settle_later(chat) {
            if (settling[chat.id]) return;
            settling[chat.id] = $timeout(function () {
              function done(reply) {
                scope.$evalAsync(function () {
                  delete settling[chat.id];
                  settle(chat, reply);
                });
              }
              try {
                ZelkBridge.request('/chat_info', { id: chat.id }, done, function () { done(null); });
              } catch (error) {
                done(null);
              }
            }, 200, false);
          }
          function settle(chat, stored) {
            if (!stored || !angular.isObject(stored.info)) return;
            // Its counts too: a late event tells those of when its file began.
            chat.info = angular.extend(chat.info || {}, stored.info);
            if (quorlin_number(stored.info.failed_files) === 0) chat.error_message = '';
            angular.forEach(stored.files || [], function (stored_file) {
              var file = find_by_id(chat.files, stored_file.id);
              if (file && download_ended(file) && !download_ended(stored_file)) {
                file.state = stored_file.state;
                file.error_message = '';
              } else if (file && file.state === 'queued' && download_ended(stored_file)) {
                // It ended before its chat reached the page, which missed the event.
                file.state = stored_file.state;
              }
            });
          }
          scope.$on('$destroy', function () {
            angular.forEach(settling, function (timer) { $timeout.cancel(timer); });
          });

          // The person's stop of a download: its files that had not come whole read as
          // stopped, not failed, and the transfer as the store counts it.
          function show_download_stopped(chat, file_id) {
            angular.forEach(chat.files || [], function (file) {
              if ((!file_id || file.id === file_id) && !is_complete(file)) {
                file.state = 'stopped';
                file.error_message = '';
              }
            });
            chat.error_message = '';
            chat.asked_again = false;
            settle_later(chat);
          }
          scope.$on('download_stopped', function (event, stopped) {
            var chat = find_by_id(scope.chats, stopped.chat_id);
            if (chat) show_download_stopped(chat);
          });

          function start() {
            ZelkDevice.update(scope);
            if ($rootScope.selected_peer) update_chats($rootScope.selected_peer);

            // The chats listed when the history last moved for them.
            var listed_ids = null;
            scope.$watchCollection('chats', function (now) {
              var ids = (now || []).map(function (chat) { return chat.id; }).join();
              // A reload that lists the same chats leaves the history where it is.
              if (ids === listed_ids) return;
              listed_ids = ids;
              if (place) {
                // Chats came or went beside those the person reads: they stay in view.
                var kept = place;
                place = null;
                scope.$$postDigest(function () {
                  back_to(kept);
                  fill_view();
                });
                return;
              }
              show_end_soon();
            });
            scope.$watch('current_chat_message', function (now, before) {
              if (now !== before) scope.send_error = '';
              ZelkDrafts.set(draft_peer, now);
            });
            // The box holds the open peer's draft from the moment that peer is chosen.
            scope.$watch(function () { return $rootScope.selected_peer; }, function (id) {
              if (id === draft_peer) return;
              ZelkDrafts.set(draft_peer, scope.current_chat_message);
              draft_peer = id;
              scope.current_chat_message = ZelkDrafts.get(id);
              scope.send_error = '';
              caret_to_end();
            });
            scope.$on('chat_peer_changed', function (event, id) {
              update_chats(id);
            });
            ZelkUtils.on_native(scope, 'new_chat', function (event) {
              var chat = event.info;
              var selected = $rootScope.selected_peer;
              if (!angular.isObject(chat) || !chat.id || (chat.sender !== selected && chat.receiver !== selected)) return;
              // The same files sent again within the hour join their upload, and their
              // offer the receiver's download: its item tells the transfer as it stands
              // now (files changed or added), where the store now lists it (last).
              var earlier = find_by_id(scope.chats, chat.id);
              if (earlier) {
                if (chat.type !== 'upload' && chat.type !== 'download') return;
                // Offered again, what failed is queued again: the store says what stands.
                if (chat.type === 'download') earlier.error_message = '';
                scope.chats.splice(scope.chats.indexOf(earlier), 1);
                if (shown.newer_left > 0) {
                  update_chats(selected);
                  return;
                }
                scope.chats.push(angular.extend(earlier, with_peer(chat)));
                return;
              }
              // Newer chats than those shown lie between: the history goes back to the
              // latest, where a new chat always brings it.
              if (shown.newer_left > 0) {
                update_chats(selected);
                return;
              }
              with_peer(chat);
              var waiting = scope.temp_mark_chat_as_sent.indexOf(chat.id);
              if (waiting !== -1) {
                chat.sent = '1';
                scope.temp_mark_chat_as_sent.splice(waiting, 1);
              }
              scope.chats.push(chat);
              // Its first files may end before it reaches the page: the store then tells.
              if (chat.type === 'download') settle_later(chat);
              var over = scope.chats.length - history_limit;
              if (over > 0) {
                scope.chats.splice(0, over);
                shown.older_left = true;
              }
            });
            ZelkUtils.on_native(scope, 'mark_chat_as_sent', function (event) {
              var chat = find_by_id(scope.chats, event.id);
              if (chat) {
                chat.sent = '1';
              } else if (scope.temp_mark_chat_as_sent.indexOf(event.id) === -1) {
                scope.temp_mark_chat_as_sent.push(event.id);
              }
            });
            ZelkUtils.on_native(scope, 'update_bytes_transferred', function (event) {
              var chat = find_by_id(scope.chats, event.chat_id);
              if (!chat) return;
              var others = event.other_files || {};
              chat.info = chat.info || {};
              chat.info.number_of_files = quorlin_number(others.number_of_files);
              chat.info.bytes_transferred =
                quorlin_number(others.bytes_transferred) + quorlin_number(event.bytes_transferred);
              chat.info.size_of_files = quorlin_number(others.size_of_files);
              // A failure shown stands until the store says otherwise (asking again
              // clears it at once): a lane still closes its file, and tells its count,
              // after another file failed. Otherwise bytes flow: no longer waiting.
              var failure_shown = transfer_failed(chat);
              if (!failure_shown) {
                chat.error_message = '';
                chat.asked_again = false;
              }
              // A stopped upload that moves was sent again.
              if (chat.type === 'upload') chat.info.stopped_files = '0';
              var file = find_by_id(chat.files, event.file_id);
              if (file) {
                file.bytes_transferred = quorlin_number(event.bytes_transferred);
                file.filesize = quorlin_number(event.total_bytes);
                if (download_ended(file)) {
                  failure_shown = true;
                } else {
                  file.error_message = '';
                  if (file.type === 'download' && file.state !== 'complete') file.state = 'downloading';
                  if (file.type === 'upload') file.state = '';
                }
              }
              if (failure_shown) settle_later(chat);
            });
            // A stop cut a sent file: it shows stopped, and the upload as the store counts it.
            ZelkUtils.on_native(scope, 'upload_stopped', function (event) {
              var chat = find_by_id(scope.chats, event.chat_id);
              if (!chat) return;
              var file = find_by_id(chat.files, event.file_id);
              if (file) {
                file.bytes_transferred = quorlin_number(event.bytes_transferred);
                file.state = 'stopped';
              }
              chat.info = chat.info || {};
              chat.info.stopped_files = String(Math.max(1, quorlin_number(chat.info.stopped_files)));
              ZelkBridge.request('/chat_info', { id: chat.id }, function (reply) {
                scope.$evalAsync(function () {
                  if (reply && angular.isObject(reply.info)) chat.info = reply.info;
                });
              });
            });
            // Completion and errors are followed here, where the chats are, and not
            // by each file's own view: a small file can end before its view stands.
            ZelkUtils.on_native(scope, 'download_completed', function (event) {
              angular.forEach(scope.chats, function (chat) {
                if (event.chat_id && event.chat_id !== chat.id) return;
                if (chat.type !== 'upload' && chat.type !== 'download') return;
                var files = (chat.files || []).filter(function (file) {
                  return !event.file_id || event.file_id === file.id;
                });
                if (files.length === 0 && !event.chat_id) return;
                chat.error_message = '';
                files.forEach(function (file) {
                  file.error_message = '';
                  file.bytes_transferred = file.filesize;
                  if (file.type === 'download') file.state = 'complete';
                  ZelkBridge.request('/info_file', { id: file.id, type: chat.type }, function (reply) {
                    scope.$evalAsync(function () { merge_reply(file, reply); });
                  });
                });
                if (quorlin_number(chat.info && chat.info.number_of_files) > 10) {
                  ZelkBridge.request('/chat_info', { id: chat.id }, function (reply) {
                    scope.$evalAsync(function () { merge_reply(chat, reply); });
                  });
                }
              });
            });
            ZelkUtils.on_native(scope, 'download_error', function (event) {
              var chat = find_by_id(scope.chats, event.chat_id);
              if (!chat) return;
              if (event.error === stopped_by_user) return show_download_stopped(chat, event.file_id);
              var text = ZelkTransferTexts.error_text(event.error);
              var file = find_by_id(chat.files, event.file_id);
              if (file) {
                file.error_message = text;
                file.state = 'error';
              }
              if (quorlin_number(chat.info && chat.info.number_of_files) > 10) chat.error_message = text;
            });
          }
          ZelkUtils.when_translated(start);
        }
      };
    }]);

  quorlin_app.directive('feedbackForPeer', ['$rootScope', '$timeout', 'ZelkUtils', function ($rootScope, $timeout, ZelkUtils) {
    return {
      restrict: 'E',
      scope: true,
      templateUrl: 'scripts/fragments/feedback_for_peer.html',
      link: function (scope) {
        scope.feedback = '';
        var clear_timer = null;
        // Sends nothing: this event can come while a history request holds the store.
        ZelkUtils.on_native(scope, 'feedback_for_peer', function (event) {
          if (event.peer_id !== $rootScope.selected_peer) return;
          scope.feedback = event.feedback;
          if (clear_timer) $timeout.cancel(clear_timer);
          clear_timer = $timeout(function () { scope.feedback = ''; }, 3000);
        });
      }
    };
  }]);

  // One chat's content, by its type. Text goes through the link filter alone: it
  // escapes everything and makes links of web addresses only.
  quorlin_app.directive('chatItem', function () {
    return {
      restrict: 'E',
      templateUrl: 'scripts/fragments/chat_item.html',
      link: function (scope) {
        scope.number_of_files = function (chat) {
          return quorlin_number(chat.info && chat.info.number_of_files);
        };
      }
    };
  });

  quorlin_app.directive('fewFiles', function () {
    return {
      restrict: 'E',
      templateUrl: 'scripts/fragments/few_files.html'
    };
  });

  // Counters and progress that the file boxes compare as numbers (they come as text).
  function add_transfer_helpers(scope) {
    // The width of a progress layer.
    scope.transfer_percent = quorlin_progress_percent;
    scope.transfer_complete = is_complete;
    scope.as_number = quorlin_number;
  }


  // One file of a small transfer. Its completion and errors are followed by the chat.
  quorlin_app.directive('singleFile', ['$translate', 'ZelkFetchAgain', 'ZelkPeers', function ($translate, ZelkFetchAgain, ZelkPeers) {
    return {
      restrict: 'E',
      scope: true,
      templateUrl: 'scripts/fragments/single_file.html',
      link: function (scope) {
        add_transfer_helpers(scope);
        scope.file.error_message = scope.file.error_message || '';
        scope.failed = function () { return has_failed(scope.file); };
        scope.stopped = function () { return is_stopped(scope.file); };
        // Asked for while its sender is away: nothing comes until the sender is back.
        scope.waiting = function () {
          var file = scope.file;
          return file.type === 'download' && file.state === 'queued' && !is_complete(file) &&
            sender_away(ZelkPeers, scope.chat);
        };
        // Why it failed when the event said so; after a reload only that it did.
        scope.failure_text = function () {
          return scope.file.error_message || $translate.instant('_download_failed');
        };
        // The way to fetch it again, in view beside the failure (not only in the options).
        scope.download_again = function (event) {
          event.stopPropagation();
          ZelkFetchAgain.file(scope.chat, scope.file);
        };
      }
    };
  }]);

  quorlin_app.directive('photoFile', function () {
    return {
      restrict: 'E',
      templateUrl: 'scripts/fragments/photo_file.html'
    };
  });

  // on-image-error="expr": expr runs when the picture fails to load.
  quorlin_app.directive('onImageError', function () {
    return {
      restrict: 'A',
      link: function (scope, element, attrs) {
        element.on('error', function () {
          scope.$apply(function () { scope.$eval(attrs.onImageError); });
        });
      }
    };
  });

  quorlin_app.directive('genericFile', function () {
    return {
      restrict: 'E',
      templateUrl: 'scripts/fragments/generic_file.html'
    };
  });

  // A large transfer in one box. Its completion and errors are followed by the chat.
  quorlin_app.directive('manyFiles', ['ZelkFetchAgain', 'ZelkPeers', function (ZelkFetchAgain, ZelkPeers) {
    return {
      restrict: 'E',
      scope: true,
      templateUrl: 'scripts/fragments/many_files.html',
      link: function (scope) {
        add_transfer_helpers(scope);
        // Files of a download that failed, as the store counted them at the last reload.
        scope.failed_files = function () {
          return scope.chat.type === 'download' ? quorlin_number(scope.chat.info && scope.chat.info.failed_files) : 0;
        };
        scope.failed = function () { return transfer_failed(scope.chat); };
        // A transfer that a stop cut, as the last event or the store says.
        scope.stopped = function () {
          return !scope.failed() && quorlin_number(scope.chat.info && scope.chat.info.stopped_files) > 0 &&
            quorlin_number(scope.chat.info.bytes_transferred) !== quorlin_number(scope.chat.info.size_of_files);
        };
        // Asked for while its sender is away, now or before a reload or a restart
        // (the store counts its files queued): nothing comes until the sender is back.
        scope.waiting = function () {
          var chat = scope.chat;
          var queued = !!chat.asked_again || quorlin_number(chat.info && chat.info.queued_files) > 0;
          return chat.type === 'download' && queued && !scope.failed() && sender_away(ZelkPeers, chat);
        };
        scope.download_again = function (event) {
          event.stopPropagation();
          ZelkFetchAgain.transfer(scope.chat);
        };
      }
    };
  }]);

  // The choices that hand a file to the desktop, by what they do: their replies say
  // when nothing could be shown or opened.
  var desktop_choices = {
    open_download: 'open', open_file: 'open', show_download: 'show', show_upload: 'show', show_files: 'show'
  };

  // Shows the option sheet; a choice sends its request (requests: id -> [path, body]),
  // or runs its own way of asking (own: id -> function).
  function offer_options(scope, sheet, bridge, utils, entries, requests, own) {
    scope.$apply(function () {
      sheet.show(entries, function (choice) {
        if (own[choice.id]) return own[choice.id]();
        var request = requests[choice.id];
        if (!request) return;
        bridge.request(request[0], request[1], function (reply) {
          var what = desktop_choices[choice.id];
          if (what && reply && reply.status === 'error') utils.desktop_failed(what, reply.error_code || 'not_found');
        });
      });
    });
  }

  // A click on one file of a small transfer: its options.
  quorlin_app.directive('singleChatItemBehavior', ['$rootScope', '$translate', 'ZelkBridge', 'ZelkActionSheet',
    'ZelkUtils', 'ZelkFetchAgain', function ($rootScope, $translate, ZelkBridge, ZelkActionSheet, ZelkUtils,
                                             ZelkFetchAgain) {
      return {
        restrict: 'A',
        link: function (scope, element) {
          element.on('click', function () {
            var file = scope.file;
            var chat = scope.chat;
            var text = $translate.instant;
            var entries = [{ title: text('_options') }];
            var complete = is_complete(file);
            if (file.type === 'download' && !complete) {
              entries.push({ id: 'download', text: text('_download') }, { id: 'stop_download', text: text('_stop') });
            }
            if (file.type === 'upload' && !complete) entries.push({ id: 'stop_upload', text: text('_stop') });
            if (file.type === 'download' && complete) {
              entries.push({ id: 'open_download', text: text('_open') },
                { id: 'show_download', text: text('_show_in_folder') });
            }
            if (file.type === 'upload') {
              entries.push({ id: 'resend', text: text('_resend') }, { id: 'open_file', text: text('_open') },
                { id: 'show_upload', text: text('_show_in_folder') });
            }
            var requests = {
              stop_upload: ['/stop_upload', { id: chat.id, type: chat.type }],
              open_download: ['/open_downloaded_file', { id: file.id }],
              open_file: ['/open_file', { file: file.filepath }],
              show_download: ['/open_folder_for_chat', { id: chat.id, type: chat.type }],
              show_upload: ['/open_folder_for_chat', { id: chat.id, type: chat.type }],
              resend: ['/resend', { id: chat.id }]
            };
            offer_options(scope, ZelkActionSheet, ZelkBridge, ZelkUtils, entries, requests, {
              download: function () { ZelkFetchAgain.file(chat, file); },
              // A download that runs tells its stop; one that waits or is queued tells
              // nothing: the item and the sender's row learn of it here.
              stop_download: function () {
                ZelkBridge.request('/stop_download', { id: chat.id, type: chat.type }, function (reply) {
                  if (!reply || reply.status !== 'success') return;
                  $rootScope.$evalAsync(function () {
                    $rootScope.$broadcast('download_stopped', { chat_id: chat.id, device: chat.sender });
                  });
                });
              }
            });
          });
        }
      };
    }]);

  // A click on a large transfer: the options of the whole transfer.
  quorlin_app.directive('manyFilesChatItemBehavior', ['$translate', 'ZelkBridge', 'ZelkActionSheet', 'ZelkUtils',
    'ZelkFetchAgain', function ($translate, ZelkBridge, ZelkActionSheet, ZelkUtils, ZelkFetchAgain) {
      return {
        restrict: 'A',
        link: function (scope, element) {
          element.on('click', function () {
            var chat = scope.chat;
            var text = $translate.instant;
            var entries = [{ title: text('_options') }];
            if (chat.type === 'download') entries.push({ id: 'download', text: text('_download') });
            if (chat.type === 'upload') entries.push({ id: 'resend', text: text('_resend') });
            entries.push({ id: 'show_files', text: text('_show_in_folder') });
            var requests = {
              resend: ['/resend', { id: chat.id }],
              show_files: ['/open_folder_for_chat', { id: chat.id, type: chat.type }]
            };
            offer_options(scope, ZelkActionSheet, ZelkBridge, ZelkUtils, entries, requests, {
              download: function () { ZelkFetchAgain.transfer(chat); }
            });
          });
        }
      };
    }]);
})();
